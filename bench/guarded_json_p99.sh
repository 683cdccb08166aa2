#!/usr/bin/env bash
# A guarded JSON route (it passes the session and role checks and answers only a signed-in
# caller) beside /api/ping, at 100 connections: once with the session cookie of a login and once
# with an API token, whose checks stamp its last use (carried to config/tokens.json at most once
# a second). Every route is warmed up first; then, in each round, ping, the cookie and the token
# runs (the last two in turns, so that neither always runs second). Each round prints its
# figures and its own ratios; the summary lines give the medians of the per-round ratios: the
# cookie route against ping, the token route against ping (goals for both: 0.9x ping or more,
# p99 under 1 ms), and the token route against the cookie route (rate and p99); a last line what
# the panel wrote to disk during the token runs. Run by hand; see bench/README.md.
#
#   bench/guarded_json_p99.sh [path/to/velmora]
#
# Knobs (environment): BENCH_DURATION (5s), BENCH_ROUNDS (5), BENCH_THREADS (min(4, cores)),
# BENCH_CONNECTIONS (100), BENCH_TOKENS (1: the tokens in the store, so in the file the checks'
# stamps rewrite; the others are made before the one timed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-5}
cores=$(nproc)
threads=${BENCH_THREADS:-$((cores < 4 ? cores : 4))}
connections=${BENCH_CONNECTIONS:-100}
tokens=${BENCH_TOKENS:-1}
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
for ((i = 1; i < tokens; i++)); do
  post -o /dev/null -H "Cookie: vl_session=$cookie" "$panel/api/tokens" \
    -d "{\"name\": \"bench-extra-$i\", \"role\": \"viewer\"}"
done
secret=$(post -H "Cookie: vl_session=$cookie" "$panel/api/tokens" \
  -d '{"name": "bench", "role": "viewer"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["secret"])')
route=/api/actions/list
cookie_h="Cookie: vl_session=$cookie"
token_h="Authorization: Bearer $secret"
# The route must be guarded: refused without a caller, answered to both kinds of caller.
code=$(curl -s -o /dev/null -w '%{http_code}' "$panel$route")
[[ $code == 401 || $code == 403 ]] || { echo "$route answers $code without a caller: not a guarded route" >&2; exit 1; }
for h in "$cookie_h" "$token_h"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "$panel$route")
  [[ $code == 200 ]] || { echo "$route answers $code with ${h%%:*}" >&2; exit 1; }
done
before=$(stat -c "%i %y" "$work/data/config/tokens.json")
curl -fsS -o /dev/null -H "$token_h" "$panel$route"
for _ in $(seq 1 40); do # the writer's next turn comes within a second
  [[ $(stat -c "%i %y" "$work/data/config/tokens.json") != "$before" ]] && break
  sleep 0.05
done
[[ $(stat -c "%i %y" "$work/data/config/tokens.json") != "$before" ]] ||
  { echo "a token check did not reach config/tokens.json within 2 s" >&2; exit 1; }
file_kib=$(($(stat -c %s "$work/data/config/tokens.json") / 1024))

# One wrk run: "rate p99_ms errors cpu_us", the last the panel's CPU time (user and system) per
# request, which a busy machine moves less than the rate.
ticks() { awk '{print $14 + $15}' "/proc/$panel_pid/stat"; }
run() {
  local route=$1 header=$2 out t0 t1
  t0=$(ticks)
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "$header" "$panel$route")
  t1=$(ticks)
  awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
    function ms(v) { n = v + 0; if (v ~ /us$/) return n / 1000; if (v ~ /ms$/) return n; return n * 1000 }
    /^Requests\/sec:/ { rps = $2 }
    /requests in/ { reqs = $1 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses|Socket errors/ { errs = errs $0 ";" }
    END { gsub(/ /, "_", errs); printf "%s %.3f %s %.1f\n", rps, p99, (errs == "" ? "-" : errs),
          (reqs > 0 ? t / hz * 1e6 / reqs : 0) }' <<<"$out"
}
written() { awk '/^write_bytes:/ {print $2}' "/proc/$panel_pid/io"; }
token_written=0 # what the panel wrote to disk during the token runs
median() { sort -g | awk 'NF {v[++n] = $1} END {print v[int((n + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "panel: $bin"
echo "wrk: $threads threads, $connections connections, $duration per run, $rounds interleaved rounds; $tokens token(s), config/tokens.json ${file_kib} KiB; $(machine_load)"
for h in "$cookie_h" "$token_h"; do # warm-up of every route timed
  wrk -t"$threads" -c"$connections" -d1s -H "$h" "$panel/api/ping" >/dev/null
  wrk -t"$threads" -c"$connections" -d1s -H "$h" "$panel$route" >/dev/null
done
pr="" pp="" cr="" cp="" tr="" tp="" cookie_vs_ping="" token_vs_ping="" token_rate="" token_p99=""
cookie_cpu="" token_cpu="" # CPU per request against ping's, per round
for ((i = 1; i <= rounds; i++)); do
  read -r r_ping p_ping e u_ping <<<"$(run /api/ping "$cookie_h")"
  [[ $e == - ]] || echo "  /api/ping: $e" >&2
  if ((i % 2)); then
    read -r r_c p_c e u_c <<<"$(run "$route" "$cookie_h")"
    [[ $e == - ]] || echo "  cookie $route: $e" >&2
    w0=$(written)
    read -r r_t p_t e u_t <<<"$(run "$route" "$token_h")"
    token_written=$((token_written + $(written) - w0))
    [[ $e == - ]] || echo "  token $route: $e" >&2
  else
    w0=$(written)
    read -r r_t p_t e u_t <<<"$(run "$route" "$token_h")"
    token_written=$((token_written + $(written) - w0))
    [[ $e == - ]] || echo "  token $route: $e" >&2
    read -r r_c p_c e u_c <<<"$(run "$route" "$cookie_h")"
    [[ $e == - ]] || echo "  cookie $route: $e" >&2
  fi
  pr+="$r_ping"$'\n' pp+="$p_ping"$'\n' cr+="$r_c"$'\n' cp+="$p_c"$'\n' tr+="$r_t"$'\n' tp+="$p_t"$'\n'
  cookie_vs_ping+="$(ratio "$r_c" "$r_ping")"$'\n'
  token_vs_ping+="$(ratio "$r_t" "$r_ping")"$'\n'
  cookie_cpu+="$(ratio "$u_c" "$u_ping")"$'\n' token_cpu+="$(ratio "$u_t" "$u_ping")"$'\n'
  token_rate+="$(ratio "$r_t" "$r_c")"$'\n'
  token_p99+="$(ratio "$p_t" "$p_c")"$'\n'
  printf 'round %d: ping %.0f req/s p99 %.2f ms %s us CPU/req | cookie %.0f req/s p99 %.2f ms %s us | token %.0f req/s p99 %.2f ms %s us | cookie/ping %s, token/ping %s, token/cookie %s, p99 %sx\n' \
    "$i" "$r_ping" "$p_ping" "$u_ping" "$r_c" "$p_c" "$u_c" "$r_t" "$p_t" "$u_t" \
    "$(ratio "$r_c" "$r_ping")" "$(ratio "$r_t" "$r_ping")" "$(ratio "$r_t" "$r_c")" "$(ratio "$p_t" "$p_c")"
done
printf 'cookie %s anchor /api/ping %9.0f req/s p99 %6.2f ms | product %9.0f req/s p99 %6.2f ms | ratio %s (median of rounds; goals ratio >= 0.9, p99 < 1 ms)\n' \
  "$route" "$(median <<<"$pr")" "$(median <<<"$pp")" "$(median <<<"$cr")" "$(median <<<"$cp")" "$(median <<<"$cookie_vs_ping")"
printf 'token  %s anchor /api/ping %9.0f req/s p99 %6.2f ms | product %9.0f req/s p99 %6.2f ms | ratio %s (median of rounds; goals ratio >= 0.9, p99 < 1 ms)\n' \
  "$route" "$(median <<<"$pr")" "$(median <<<"$pp")" "$(median <<<"$tr")" "$(median <<<"$tp")" "$(median <<<"$token_vs_ping")"
printf 'CPU per request against ping (medians of rounds): cookie %sx, token %sx\n' \
  "$(median <<<"$cookie_cpu")" "$(median <<<"$token_cpu")"
printf 'token  %s anchor cookie %9.0f req/s p99 %6.2f ms | product token %9.0f req/s p99 %6.2f ms | ratio %s, p99 %sx (medians of rounds; goals rate >= 0.85x, p99 <= 1.3x) (%s)\n' \
  "$route" "$(median <<<"$cr")" "$(median <<<"$cp")" "$(median <<<"$tr")" "$(median <<<"$tp")" \
  "$(median <<<"$token_rate")" "$(median <<<"$token_p99")" "$(machine_load)"
awk -v b="$token_written" -v n="$rounds" -v d="$duration" -v k="$file_kib" 'BEGIN {
  printf "token runs: the panel wrote %.1f MiB to disk in %d runs of %s (config/tokens.json %d KiB)\n", b / 1048576, n, d, k }'

