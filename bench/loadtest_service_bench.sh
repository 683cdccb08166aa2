#!/usr/bin/env bash
# The load-test service beside the engine alone. The engine bench's suite (one GET of nginx's
# /200 by C users for D seconds) runs through POST /api/loadtest/run of a panel on loopback while
# a client polls /api/loadtest/live and /api/jmeter/status every 2 s, and through loadgen_run
# (bench/loadgen_vs_wrk.sh's runner) on its own (goal: the service at 0.95x the engine's rate).
# Then the live route's p99 with 2,000 users running, and one status call over 4 runs whose
# consoles hold 256 KiB each. Release build; run by hand, never part of CI.
#
#   bench/loadtest_service_bench.sh          # C=64, D=10
#   C=256 D=5 bench/loadtest_service_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
C="${C:-64}"
D="${D:-10}"
build="$root/build/loadtest-bench"
# VELMORA and LOADGEN_RUN name binaries built elsewhere (then nothing is built here).
if [ -z "${VELMORA:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-4}" --target velmora loadgen_run >/dev/null
fi
bin="${VELMORA:-$build/src/main/velmora}"
runner="${LOADGEN_RUN:-$build/src/loadgen/loadgen_run}"
# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"

read -r http _ <<<"$("$root/tests/services/nginx.sh" start "$work/nginx")"
extra_cleanup+=("'$root/tests/services/nginx.sh' stop '$work/nginx' >/dev/null 2>&1")
url="http://127.0.0.1:$http"
start_panel

# The engine alone.
e_rps=0
if [ -x "$runner" ]; then
  e="$("$runner" "$url/200" "$C" "$D" 4 "$work/alone")"
  e_rps="$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$e")"
fi

suite() { # users duration
  printf '{"inline":{"name":"bench","baseUrl":"%s","steps":[{"name":"get","url":"/200"}],"load":{"users":%s,"durationSec":%s}}}' \
    "$url" "$1" "$2"
}
start_run() {
  curl -fsS -X POST -H 'Content-Type: application/json' -d "$(suite "$1" "$2")" \
    "$panel/api/loadtest/run" | python3 -c 'import json,sys; print(json.load(sys.stdin)["run_id"])'
}
wait_run() {
  while curl -fsS "$panel/api/jmeter/status" | python3 -c '
import json, sys
runs = json.load(sys.stdin)["runs"]
sys.exit(0 if any(r["id"] == sys.argv[1] and r["status"] == "running" for r in runs) else 1)' "$1"; do
    sleep 1
  done
}

# Through the service, with the page's polling beside it.
id="$(start_run "$C" "$D")"
(
  while sleep 2; do
    curl -fsS -o /dev/null "$panel/api/loadtest/live?run=$id" || true
    curl -fsS -o /dev/null "$panel/api/jmeter/status" || true
  done
) &
poller=$!
wait_run "$id"
kill "$poller" 2>/dev/null || true
s_rps="$(curl -fsS "$panel/api/loadtest/result?run=$id" | python3 -c '
import json, sys; print(json.load(sys.stdin)["summary"]["throughput"])')"
ratio="$(awk -v a="$s_rps" -v b="$e_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
printf 'users=%s %ss: engine alone %s req/s, through the service %s req/s (%sx, goal 0.95x)\n' \
  "$C" "$D" "$e_rps" "$s_rps" "$ratio"

# The live route's p99 while 2,000 users run.
id="$(start_run 2000 "$D")"
sleep 2
for _ in $(seq 1 200); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "$panel/api/loadtest/live?run=$id"
done | sort -n | awk '{ t[NR] = $1 } END { printf "live at 2000 users: p50 %.1f ms, p99 %.1f ms\n",
  t[int(NR * 0.5)] * 1000, t[int(NR * 0.99)] * 1000 }'
wait_run "$id"

# One status call over 4 runs with 256 KiB consoles (runs still going, so no final figures).
ids=()
for i in 1 2 3 4; do ids+=("$(start_run 1 60)"); done
for i in "${ids[@]}"; do
  python3 - "$work/data/tests/jmeter/results/$i/console.log" <<'PY'
import sys
line = "summary +     10 in 00:00:01 =   10.0/s Avg:     1 Min:     0 Max:     3 Err:     0 (0.00%) Active: 1 Started: 1 Finished: 0\n"
with open(sys.argv[1], "a") as f:
    f.write(line * (262144 // len(line) + 1))
PY
done
for _ in $(seq 1 50); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "$panel/api/jmeter/status"
done | sort -n | awk '{ t[NR] = $1 } END { printf "status over 4 runs with 256 KiB consoles: p50 %.1f ms, p99 %.1f ms\n",
  t[int(NR * 0.5)] * 1000, t[int(NR * 0.99)] * 1000 }'
curl -fsS -X POST -H 'Content-Type: application/json' -d '{}' "$panel/api/jmeter/stop" >/dev/null
