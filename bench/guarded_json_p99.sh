#!/usr/bin/env bash
# Tail latency of guarded JSON routes (they pass the session and role checks) beside /api/ping,
# at 100 connections. Run by hand; see bench/README.md.
#
#   bench/guarded_json_p99.sh [path/to/velmora]
#
# Knobs (environment): BENCH_DURATION (10s), BENCH_THREADS (min(4, cores)), BENCH_CONNECTIONS (100).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
duration=${BENCH_DURATION:-10s}
cores=$(nproc)
threads=${BENCH_THREADS:-$((cores < 4 ? cores : 4))}
connections=${BENCH_CONNECTIONS:-100}
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

start_panel
for route in /api/session /api/actions/list; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$panel$route")
  [[ $code == 200 ]] || { echo "$route answers $code, not 200" >&2; exit 1; }
done

run() {
  local route=$1 out
  wrk -t"$threads" -c"$connections" -d1s "$panel$route" >/dev/null # warm-up
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$panel$route")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk -F': *' '/Non-2xx or 3xx responses|Socket errors/ {printf "%s%s: %s", sep, $1, $2; sep="; "}' <<<"$out")
  printf '%-22s %12s %10s %10s  %s\n' "$route" "$rps" "$p50" "$p99" "$errs"
}

echo "panel: $bin"
echo "wrk: $threads threads, $connections connections, $duration per route, $cores cores shared by all"
echo
printf '%-22s %12s %10s %10s\n' route "requests/s" "p50 lat" "p99 lat"
run /api/ping
run /api/session
run /api/actions/list
