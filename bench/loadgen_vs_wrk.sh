#!/usr/bin/env bash
# The panel's own load engine, run through POST /api/loadtest/run as a user runs it, beside wrk
# on the same loopback target: Debian's nginx-light answering "return 200"
# (tests/services/nginx.sh) with NGINX_WORKERS workers (default: one per core it is pinned to),
# pinned with taskset to three fifths of the cores; wrk and the panel are pinned to the other
# two fifths (LOAD_CORES), and both use the same number of threads (T: the engine's io threads,
# one per core it may run on, at most 8). The target must not be the limit: every run reads the
# CPU time nginx's workers spent during it, each round prints their busy share of their cores
# for either side's run, and a round in which one of them was above 90 % says so. For C = 64,
# 256 and 1000 connections/users, one warm-up run of each side, then R interleaved rounds of D
# seconds (wrk first in odd rounds, the panel first in even ones); each round prints its
# figures and its own ratios, and one line per count gives the medians of the per-round ratios
# (goal: the panel at 0.9x wrk's rate or better, p50 and p99 at most 10 % above wrk's). The
# panel's figures are its run's own report (report/statistics.json); the CPU time per request
# is wrk's own and the panel's (all its threads: the users, the sample writer, the report). Run
# by hand; never part of CI.
#
#   bench/loadgen_vs_wrk.sh [path/to/velmora]     # D=10, R=3
#   D=5 R=1 CONNS="64 256" bench/loadgen_vs_wrk.sh
#
# Needs wrk, nginx-light, curl and python3 (Debian packages) and a Release build of the panel.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin=${1:-$root/build/release/src/main/velmora}
D="${D:-10}"
R="${R:-3}"
CONNS="${CONNS:-64 256 1000}"
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need nginx "apt-get install nginx-light"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

# nginx needs more cores than either load side to stay ahead of it (on loopback it spends
# about as much CPU per request as wrk does): the load sides get two fifths of the cores
# (LOAD_CORES), nginx the rest.
ncpu="$(nproc)"
load_n=${LOAD_CORES:-$((ncpu * 2 / 5 > 0 ? ncpu * 2 / 5 : 1))}
srv_n=$((ncpu - load_n))
server_cpus="0-$((srv_n - 1))"
load_cpus="$srv_n-$((ncpu - 1))"
# The engine's io threads: one per core it may run on, at most 8; wrk gets as many.
T=$((load_n < 8 ? load_n : 8))
workers=${NGINX_WORKERS:-$srv_n}
read -r http _ <<<"$(NGINX_WORKERS=$workers taskset -c "$server_cpus" "$root/tests/services/nginx.sh" start "$work/nginx")"
extra_cleanup+=("'$root/tests/services/nginx.sh' stop '$work/nginx' >/dev/null 2>&1")
target="http://127.0.0.1:$http"
start_panel
taskset -a -p -c "$load_cpus" "$panel_pid" >/dev/null
nginx_master=$(cat "$work/nginx/nginx.launcher.pid")
nginx_cpus=$(taskset -c "$server_cpus" nproc)
echo "target $target/200 (nginx, $workers workers on cpus $server_cpus); wrk and the panel on" \
  "cpus $load_cpus, $T threads each; ${D}s per run, $R rounds; $(machine_load)"

tick_us=$((1000000 / $(getconf CLK_TCK)))
# The CPU time of nginx's workers so far in microseconds (user and system).
nginx_cpu_us() {
  local p s=0
  for p in $(pgrep -P "$nginx_master"); do
    s=$((s + $(awk -v t="$tick_us" '{print ($14 + $15) * t}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$s"
}
now_us() { date +%s%6N; }
# Runs "$@" and prints its output line with nginx's busy share of its cores (percent) during
# it appended.
with_target_busy() {
  local c0 t0 out
  c0=$(nginx_cpu_us) t0=$(now_us)
  out=$("$@")
  awk -v c="$(($(nginx_cpu_us) - c0))" -v t="$(($(now_us) - t0))" -v n="$nginx_cpus" -v o="$out" \
    'BEGIN { printf "%s %.0f\n", o, (t > 0 ? 100 * c / (t * n) : 0) }'
}

# wrk's "Latency Distribution" lines give 50/99 in us, ms or s: "rate p50_ms p99_ms us_cpu_per_req",
# the CPU time (user and system) that wrk itself spent per request.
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
median() { sort -g | awk 'NF {v[++n] = $1} END {print v[int((n + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

for c in $CONNS; do
  wrk_run "$c" >/dev/null # warm-up of both sides
  panel_run "$c" >/dev/null
  rr="" r50="" r99="" rcpu="" wrs="" prs="" w50s="" p50s="" w99s="" p99s=""
  for ((i = 1; i <= R; i++)); do
    if ((i % 2)); then
      read -r wr w50 w99 wc wb <<<"$(with_target_busy wrk_run "$c")"
      read -r pr p50 p99 pc pb <<<"$(with_target_busy panel_run "$c")"
    else
      read -r pr p50 p99 pc pb <<<"$(with_target_busy panel_run "$c")"
      read -r wr w50 w99 wc wb <<<"$(with_target_busy wrk_run "$c")"
    fi
    wrs+="$wr"$'\n' prs+="$pr"$'\n' w50s+="$w50"$'\n' p50s+="$p50"$'\n' w99s+="$w99"$'\n' p99s+="$p99"$'\n'
    rr+="$(ratio "$pr" "$wr")"$'\n' r50+="$(ratio "$p50" "$w50")"$'\n'
    r99+="$(ratio "$p99" "$w99")"$'\n' rcpu+="$(ratio "$pc" "$wc")"$'\n'
    awk -v c="$c" -v i="$i" -v wr="$wr" -v w50="$w50" -v w99="$w99" -v wc="$wc" -v pr="$pr" -v p50="$p50" -v p99="$p99" -v pc="$pc" -v wb="$wb" -v pb="$pb" 'BEGIN {
      printf "  C=%s round %d: wrk %.0f req/s p50 %.3f p99 %.3f ms %.1f us CPU/req | panel %.0f req/s p50 %.3f p99 %.3f ms %.1f us CPU/req | ratio %.2f (p50 %.2fx, p99 %.2fx, CPU %.2fx); nginx %d%% / %d%% busy%s\n",
        c, i, wr, w50, w99, wc, pr, p50, p99, pc, (wr > 0 ? pr / wr : 0), (w50 > 0 ? p50 / w50 : 0), (w99 > 0 ? p99 / w99 : 0), (wc > 0 ? pc / wc : 0), wb, pb,
        ((wb > pb ? wb : pb) > 90 ? " (the target was above 90 % busy: it may be the limit)" : "") }'
  done
  printf 'C=%-5s anchor wrk %9.0f req/s p50 %.3f p99 %.3f ms | product panel %9.0f req/s p50 %.3f p99 %.3f ms | ratio %s (p50 %sx, p99 %sx, CPU %sx; medians of per-round ratios) (%s)\n' \
    "$c" "$(median <<<"$wrs")" "$(median <<<"$w50s")" "$(median <<<"$w99s")" \
    "$(median <<<"$prs")" "$(median <<<"$p50s")" "$(median <<<"$p99s")" \
    "$(median <<<"$rr")" "$(median <<<"$r50")" "$(median <<<"$r99")" "$(median <<<"$rcpu")" "$(machine_load)"
done
