#!/usr/bin/env bash
# One uptime check cycle over 1,000 loopback HTTP targets on nginx-light (results recorded in a
# history), side by side with `curl --parallel` at its largest --parallel-max (300) over the
# same URLs; the median of several runs of each and their ratio. Then one cycle over 100
# targets that never answer, to show that the cycle is bounded by the check time limit.
# Run by hand, as root; never part of CI.
#   bench/uptime_cycle_bench.sh [runs] [targets]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
targets="${2:-1000}"
build="$root/build/uptime-bench"
# No precompiled headers: the few libraries it needs build quickly without them, in less space.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target uptime_cycle_bench >/dev/null ||
  cmake --build "$build" -j "${BENCH_JOBS:-4}" --target uptime_cycle_bench
bench="$build/src/monitor/uptime_cycle_bench"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
tmp="$(mktemp -d)"
cleanup() {
  "$root/tests/services/nginx.sh" stop "$tmp/nginx" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
read -r port _ _ < <("$root/tests/services/nginx.sh" start "$tmp/nginx")
for i in $(seq 1 "$targets"); do echo "http://127.0.0.1:$port/200?t=$i"; done >"$tmp/urls"
sed 's/^/url = /; s/$/\noutput = \/dev\/null/' "$tmp/urls" >"$tmp/curl.cfg"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$tmp/ours"
: >"$tmp/curl"
for run in $(seq 1 "$runs"); do
  read -r secs n up < <("$bench" urls "$tmp/urls")
  [ "$up" = "$n" ] || echo "run $run: only $up of $n targets up" >&2
  echo "$secs" >>"$tmp/ours"
  start=$(date +%s.%N)
  curl --parallel --parallel-max 300 --no-progress-meter -s -K "$tmp/curl.cfg" 2>/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l >>"$tmp/curl"
done
ours=$(median <"$tmp/ours")
theirs=$(median <"$tmp/curl")
printf 'targets: %d, runs: %d\n' "$targets" "$runs"
printf 'checker cycle (recorded):           median %.3f s  (runs: %s)\n' "$ours" "$(paste -sd' ' "$tmp/ours")"
printf 'curl --parallel --parallel-max 300: median %.3f s  (runs: %s)\n' "$theirs" "$(sed 's/^\./0./' "$tmp/curl" | xargs printf '%.3f ')"
printf 'ratio checker/curl: %.2f\n' "$(echo "$ours / $theirs" | bc -l)"

read -r secs n up < <("$bench" silent 100 2)
printf '100 silent targets, time limit 2 s: cycle %.3f s, %d of %d up\n' "$secs" "$up" "$n"
