#!/usr/bin/env bash
# The process table routes against the tools an operator would type: GET /api/processes on this
# machine with 2,000 sleeping test processes, and over sshd, side by side with
# `ps -eo pid,rss,etimes,args --sort=-rss | head -n 400` and `top -bn1`, locally and through
# ssh. Run by hand on an otherwise idle machine; see bench/README.md. Needs root (sshd).
#
#   bench/process_table_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_PROCS (2000), BENCH_ROUNDS (20).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
procs=${BENCH_PROCS:-2000}
rounds=${BENCH_ROUNDS:-20}

# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need ssh "apt-get install openssh-client"
need top "apt-get install procps"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

# The sleeping processes, in one process group so that they end together.
setsid bash -c "for i in \$(seq 1 $procs); do sleep 3600 & done; wait" &
sleepers=$!
extra_cleanup+=("kill -TERM -- -$sleepers")

# sshd reads authorized_keys as the login user, who must be able to reach the folder.
chmod 755 "$work"
sshd_port=$("$root/tests/services/sshd.sh" start "$work/sshd" | tail -n 1)
extra_cleanup+=("'$root/tests/services/sshd.sh' stop '$work/sshd'")
ssh_cmd=(ssh -q -p "$sshd_port" -i "$work/sshd/id_client" -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes vltest@127.0.0.1)

mkdir -p "$work/data/config"
cat >"$work/data/config/environments.json" <<JSON
[{"id":"local","type":"linux","host":"localhost"},
 {"id":"box","type":"","host":"127.0.0.1","port":$sshd_port,"username":"vltest",
  "targetKey":"$work/sshd/id_client"}]
JSON
export VL_KNOWN_HOSTS=$work/known_hosts
start_panel

# Stops with the panel's answer when a route refuses, so the reason shows.
probe() {
  local out
  out=$(curl -sS -w '\n%{http_code}' "$panel/api/processes?envId=$1&limit=1")
  [[ ${out##*$'\n'} == 200 ]] || { echo "GET /api/processes?envId=$1: $out" >&2; exit 1; }
}

time_it() { # time_it <label> <command...>: the mean of `rounds` runs in milliseconds
  local label=$1
  shift
  "$@" >/dev/null # warm up (the SSH pool, the page cache)
  local start end
  start=$(date +%s%N)
  for _ in $(seq 1 "$rounds"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  local ms=$(((end - start) / rounds / 1000000))
  printf '%-48s %6d ms\n' "$label" "$ms"
  echo "$ms" >"$work/last"
}

probe local
probe box
echo "process table, $procs sleeping processes, mean of $rounds rounds"
time_it "panel GET /api/processes (this machine)" curl -fsS "$panel/api/processes?envId=local&limit=400"
panel_local=$(cat "$work/last")
time_it "ps --sort=-rss | head -n 400 (local)" sh -c 'ps -eo pid,rss,etimes,args --sort=-rss | head -n 400'
ps_local=$(cat "$work/last")
time_it "top -bn1 (local)" top -bn1
time_it "panel GET /api/processes (over sshd)" curl -fsS "$panel/api/processes?envId=box&limit=400"
panel_ssh=$(cat "$work/last")
time_it "ssh ps --sort=-rss | head -n 400" "${ssh_cmd[@]}" 'ps -eo pid,rss,etimes,args --sort=-rss | head -n 400'
ps_ssh=$(cat "$work/last")
time_it "ssh top -bn1" "${ssh_cmd[@]}" 'top -bn1'
python3 - "$panel_local" "$ps_local" "$panel_ssh" "$ps_ssh" <<'PY'
import sys
pl, psl, pr, psr = (max(1, int(x)) for x in sys.argv[1:])
print(f"ratio panel/ps: this machine {pl / psl:.2f}x, over ssh {pr / psr:.2f}x")
PY
