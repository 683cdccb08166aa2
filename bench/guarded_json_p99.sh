#!/usr/bin/env bash
# Guarded JSON routes (they pass the session and role checks) beside /api/ping, at 100
# connections, signed in: once with the session cookie of a login and once with an API token
# (whose every check rewrites config/tokens.json). The runs are interleaved, ping first in each
# round, and each line gives the anchor (ping), the product (the route) and their ratio, from
# the median round. Run by hand; see bench/README.md.
#
#   bench/guarded_json_p99.sh [path/to/velmora]
#
# Knobs (environment): BENCH_DURATION (5s), BENCH_ROUNDS (3), BENCH_THREADS (min(4, cores)),
# BENCH_CONNECTIONS (100).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
threads=${BENCH_THREADS:-$((cores < 4 ? cores : 4))}
connections=${BENCH_CONNECTIONS:-100}
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

password=bench-password-long
panel_env=(VL_ADMIN_USER=bench "VL_ADMIN_PASSWORD=$password")
start_panel
post() { curl -fsS -H "Origin: $panel" -H 'Content-Type: application/json' "$@"; }
cookie=$(post -D - -o /dev/null "$panel/api/login" \
  -d "{\"username\": \"bench\", \"password\": \"$password\"}" |
  sed -n 's/^[Ss]et-[Cc]ookie: vl_session=\([^;]*\).*/\1/p')
[[ -n $cookie ]] || { echo "the login gave no session cookie" >&2; cat "$work/panel.log" >&2; exit 1; }
secret=$(post -H "Cookie: vl_session=$cookie" "$panel/api/tokens" \
  -d '{"name": "bench", "role": "viewer"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["secret"])')
for h in "Cookie: vl_session=$cookie" "Authorization: Bearer $secret"; do
  for route in /api/session /api/actions/list; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "$panel$route")
    [[ $code == 200 ]] || { echo "$route answers $code with ${h%%:*}" >&2; exit 1; }
  done
done

# One wrk run: "rate p99_ms errors".
run() {
  local route=$1 header=$2 out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$header" "$panel$route")
  awk '
    function ms(v) { n = v + 0; if (v ~ /us$/) return n / 1000; if (v ~ /ms$/) return n; return n * 1000 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses|Socket errors/ { errs = errs $0 ";" }
    END { printf "%s %.3f %s\n", rps, p99, (errs == "" ? "-" : errs) }' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $0} END {print v[int((NR + 1) / 2)]}'; }

echo "panel: $bin"
echo "wrk: $threads threads, $connections connections, $duration per run, $rounds interleaved rounds; $(machine_load)"
wrk -t"$threads" -c"$connections" -d1s "$panel/api/ping" >/dev/null # warm-up
declare -A rate p99
for ((i = 0; i < rounds; i++)); do
  for auth in cookie token; do
    h="Cookie: vl_session=$cookie"
    [[ $auth == token ]] && h="Authorization: Bearer $secret"
    for route in /api/ping /api/session /api/actions/list; do
      read -r r p e <<<"$(run "$route" "$h")"
      [[ $e == - ]] || echo "  $auth $route: $e" >&2
      rate[$auth$route]+="$r"$'\n'
      p99[$auth$route]+="$p"$'\n'
    done
  done
done
for auth in cookie token; do
  a=$(median <<<"${rate[$auth/api/ping]}")
  ap=$(median <<<"${p99[$auth/api/ping]}")
  for route in /api/session /api/actions/list; do
    b=$(median <<<"${rate[$auth$route]}")
    bp=$(median <<<"${p99[$auth$route]}")
    awk -v au="$auth" -v ro="$route" -v a="$a" -v ap="$ap" -v b="$b" -v bp="$bp" 'BEGIN {
      printf "%-6s %-18s anchor /api/ping %9.0f req/s p99 %6.2f ms | product %9.0f req/s p99 %6.2f ms | ratio %.2f\n",
        au, ro, a, ap, b, bp, (a > 0 ? b / a : 0) }'
  done
done
echo "token/cookie on /api/actions/list: $(awk -v t="$(median <<<"${rate[token/api/actions/list]}")" \
  -v c="$(median <<<"${rate[cookie/api/actions/list]}")" 'BEGIN { printf "%.2f", (c > 0 ? t / c : 0) }')"
