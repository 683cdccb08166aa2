#!/usr/bin/env bash
# The panel's own load engine, run through POST /api/loadtest/run as a user runs it, beside wrk
# on the same loopback target: Debian's nginx-light answering "return 200"
# (tests/services/nginx.sh), pinned to its own cores with taskset; wrk and the panel are pinned
# to the others. For C = 64, 256 and 1000 connections/users, R interleaved rounds of D seconds
# (wrk, then the panel, in each round), it prints one line per count with the median rate of
# each, their ratio, and p50/p99 of both from the median round (goal: the panel at 0.9x wrk's
# rate or better, p50 and p99 at most 10 % above wrk's). The panel's figures are its run's own
# report (report/statistics.json); the CPU time per request is wrk's own and the panel's (all its
# threads: the users, the sample writer, the report). Run by hand; never part of CI.
#
#   bench/loadgen_vs_wrk.sh [path/to/velmora]     # D=10, R=3, T=4 (wrk threads)
#   D=5 R=1 CONNS="64 256" bench/loadgen_vs_wrk.sh
#
# Needs wrk, nginx-light, curl and python3 (Debian packages) and a Release build of the panel.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin=${1:-$root/build/release/src/main/velmora}
D="${D:-10}"
R="${R:-3}"
T="${T:-4}"
CONNS="${CONNS:-64 256 1000}"
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need nginx "apt-get install nginx-light"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

ncpu="$(nproc)"
half=$((ncpu / 2))
server_cpus="0-$((half - 1))"
load_cpus="$half-$((ncpu - 1))"
read -r http _ <<<"$(taskset -c "$server_cpus" "$root/tests/services/nginx.sh" start "$work/nginx")"
extra_cleanup+=("'$root/tests/services/nginx.sh' stop '$work/nginx' >/dev/null 2>&1")
target="http://127.0.0.1:$http"
start_panel
taskset -a -p -c "$load_cpus" "$panel_pid" >/dev/null
echo "target $target/200 (nginx on cpus $server_cpus; wrk and the panel on cpus $load_cpus)," \
  "${D}s per run, $R rounds; $(machine_load)"

# wrk's "Latency Distribution" lines give 50/99 in us, ms or s: "rate p50_ms p99_ms us_cpu_per_req",
# the CPU time (user and system) that wrk itself spent per request.
tick_us=$((1000000 / $(getconf CLK_TCK)))
wrk_run() {
  local out t0 t1
  out=$( { TIMEFORMAT='%U %S'; time taskset -c "$load_cpus" wrk -t "$T" -c "$1" -d "${D}s" --latency "$target/200"; } 2>&1)
  awk -v cpu="$(tail -1 <<<"$out")" '
    function ms(v) { n = v + 0; if (v ~ /us$/) return n / 1000; if (v ~ /ms$/) return n; return n * 1000 }
    /Requests\/sec/ { r = $2 } /requests in/ { n = $1 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { split(cpu, c, " "); printf "%s %.3f %.3f %.1f\n", r, p50, p99, (n > 0 ? (c[1] + c[2]) * 1e6 / n : 0) }' <<<"$out"
}
# The panel's CPU time so far in microseconds (user and system, all threads).
panel_cpu_us() { awk -v t="$tick_us" '{print ($14 + $15) * t}' "/proc/$panel_pid/stat"; }
# One run of the panel's engine through its route: "rate p50_ms p99_ms us_cpu_per_req".
panel_run() {
  local id c0 c1
  c0=$(panel_cpu_us)
  id=$(curl -fsS -X POST -H 'Content-Type: application/json' \
    -d "{\"inline\":{\"name\":\"bench\",\"baseUrl\":\"$target\",\"steps\":[{\"name\":\"get\",\"url\":\"/200\"}],\"load\":{\"users\":$1,\"durationSec\":$D}}}" \
    "$panel/api/loadtest/run" | python3 -c 'import json,sys; print(json.load(sys.stdin)["run_id"])')
  local stats="$work/data/tests/jmeter/results/$id/report/statistics.json"
  for _ in $(seq 1 $((D * 10 + 600))); do
    [[ -s $stats ]] && break
    sleep 0.1
  done
  sleep 0.2
  c1=$(panel_cpu_us)
  python3 - "$stats" "$((c1 - c0))" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))["total"]
n = t.get("samples") or 0
print(f'{t["throughput"]:.1f} {t["medianMs"]:.3f} {t["p99Ms"]:.3f} {int(sys.argv[2]) / n if n else 0:.1f}')
PY
}
median_line() { sort -g | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}'; }

for c in $CONNS; do
  w_lines="" p_lines=""
  for ((i = 0; i < R; i++)); do
    w_lines+="$(wrk_run "$c")"$'\n'
    p_lines+="$(panel_run "$c")"$'\n'
  done
  read -r wr w50 w99 wc <<<"$(median_line <<<"${w_lines%$'\n'}")"
  read -r pr p50 p99 pc <<<"$(median_line <<<"${p_lines%$'\n'}")"
  awk -v c="$c" -v wr="$wr" -v w50="$w50" -v w99="$w99" -v wc="$wc" -v pr="$pr" -v p50="$p50" -v p99="$p99" -v pc="$pc" 'BEGIN {
    printf "C=%-5s anchor wrk %9.0f req/s p50 %.3f p99 %.3f ms %.1f us CPU/req | product panel %9.0f req/s p50 %.3f p99 %.3f ms %.1f us CPU/req | ratio %.2f (p50 %.2fx, p99 %.2fx, CPU %.2fx)\n",
      c, wr, w50, w99, wc, pr, p50, p99, pc, (wr > 0 ? pr / wr : 0), (w50 > 0 ? p50 / w50 : 0), (w99 > 0 ? p99 / w99 : 0), (wc > 0 ? pc / wc : 0) }'
done
