#!/usr/bin/env bash
# Whole-process serving benchmark: the panel's /api/ping and one of its static files against
# nginx serving a copy of the same file. Run by hand on an otherwise idle machine; see
# bench/README.md.
#
#   bench/serve_vs_nginx.sh [path/to/velmora]
#
# The static file is measured in two layouts, each with both servers started afresh and in
# BENCH_ROUNDS interleaved rounds (nginx, then the panel); each layout's summary line gives the
# anchor (nginx), the product (the panel) and their ratio from the medians, and the CPU ratio of
# each round. The summary lines come again at the end.
# - pinned: both servers on the same SERVER_CORES cores (4 by default) with as many workers (the
#   panel sizes its pool from the cores it may run on: 4 on 4), and wrk on the other cores with
#   BENCH_THREADS (8) threads, more than the servers' workers, so that the server is the limit
#   and not wrk (on loopback wrk spends about as much CPU per answer as the server does): each
#   round prints how busy the server kept its cores and wrk kept its own. The goal: the panel at
#   1.1x nginx's rate or more, at 0.9x its CPU per request or less.
# - unpinned: nothing pinned, wrk with UNPINNED_THREADS (4) threads and nginx with
#   UNPINNED_NGINX_WORKERS (4) workers, as one would run them on a machine with cores to spare:
#   the rate then also tells how quickly each server turns an answer round when cores are free.
#   Each round prints how many cores the server and wrk kept busy on average.
#
# Knobs (environment): BENCH_DURATION (10s), BENCH_ROUNDS (3), BENCH_LAYOUTS ("pinned unpinned"),
# BENCH_CONNECTIONS (64), BENCH_FILE (/static/modules/utilities/git/index.js, 20 KB); pinned:
# SERVER_CORES (4), BENCH_THREADS (8, at most the cores wrk gets), NGINX_WORKERS (one per server
# core, as many as the panel's); unpinned: UNPINNED_THREADS, UNPINNED_NGINX_WORKERS. Counts are
# numbers, so that the lines say how many ran.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
layouts=${BENCH_LAYOUTS:-pinned unpinned}
cores=$(nproc)
pinned_n=${SERVER_CORES:-$((cores >= 6 ? 4 : (cores / 3 > 0 ? cores / 3 : 1)))}
((pinned_n < cores)) || { echo "SERVER_CORES must leave wrk a core" >&2; exit 1; }
connections=${BENCH_CONNECTIONS:-64}
pinned_threads=${BENCH_THREADS:-$((cores - pinned_n < 8 ? cores - pinned_n : 8))}
pinned_workers=${NGINX_WORKERS:-$pinned_n}
unpinned_threads=${UNPINNED_THREADS:-4}
unpinned_workers=${UNPINNED_NGINX_WORKERS:-4}
for n in "$pinned_workers" "$unpinned_workers" "$pinned_threads" "$unpinned_threads"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "worker and thread counts must be numbers" >&2; exit 1; }
done
file=${BENCH_FILE:-/static/modules/utilities/git/index.js}

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing $1 ($2)" >&2; exit 1; }; }
need wrk "apt-get install wrk"
need nginx "apt-get install nginx-light"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")
panel_pid=
nginx_pid=
stop_servers() {
  local pid
  for pid in "$panel_pid" "$nginx_pid"; do
    [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$panel_pid" "$nginx_pid"; do
    [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  done
  panel_pid= nginx_pid=
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# on_cpus CPUS CMD...: runs CMD on those cpus, or wherever the scheduler likes when CPUS is empty.
on_cpus() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# start_servers CPUS WORKERS: the panel with a fresh data directory, then nginx with WORKERS
# workers serving the panel's copy of the file, both on CPUS (anywhere when empty). Sets panel
# and ngx (base URLs) and their PIDs.
start_servers() {
  local cpus=$1 workers=$2 panel_port nginx_port
  # Two distinct free loopback ports, taken while both are held.
  read -r panel_port nginx_port < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')

  # The panel, with nothing from the caller's VL_ settings.
  rm -rf "$work/data" "$work/nginx"
  mkdir -p "$work/data"
  (
    cd "$work/data"
    for v in $(compgen -e | grep '^VL_' || true); do unset "$v"; done
    export VL_MODE=offline VL_DATA_DIR="$work/data" VL_NO_BROWSER=1
    if [[ -n $cpus ]]; then exec taskset -c "$cpus" "$bin" -addr "127.0.0.1:$panel_port"; fi
    exec "$bin" -addr "127.0.0.1:$panel_port"
  ) >"$work/panel.log" 2>&1 &
  panel_pid=$!

  panel=http://127.0.0.1:$panel_port
  for _ in $(seq 1 300); do
    if curl -fsS -o /dev/null "$panel/api/ping" 2>/dev/null; then break; fi
    if ! kill -0 "$panel_pid" 2>/dev/null; then
      echo "the panel exited while starting:" >&2
      cat "$work/panel.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  curl -fsS "$panel/api/ping" >/dev/null || { echo "the panel does not answer /api/ping" >&2; cat "$work/panel.log" >&2; exit 1; }

  # nginx in the foreground with its own prefix.
  mkdir -p "$work/nginx/html$(dirname "$file")" "$work/nginx/logs"
  curl -fsS -o "$work/nginx/html$file" "$panel$file"
  [[ -s $work/nginx/html$file ]] || { echo "the panel served an empty $file" >&2; exit 1; }
  # Workers may run as an unprivileged user: let them read the tree.
  chmod -R a+rX "$work"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  types { text/css css; text/javascript js; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
  }
}
CONF
  # The subshell becomes nginx's master, so that its children are the workers.
  (
    args=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;')
    if [[ -n $cpus ]]; then exec taskset -c "$cpus" "${args[@]}"; fi
    exec "${args[@]}"
  ) >"$work/nginx/logs/stdout.log" 2>&1 &
  nginx_pid=$!

  ngx=http://127.0.0.1:$nginx_port
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$ngx$file" 2>/dev/null && break
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      echo "nginx exited while starting:" >&2
      cat "$work/nginx/logs/error.log" "$work/nginx/logs/stdout.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  cmp -s "$work/nginx/html$file" <(curl -fsS "$ngx$file") || { echo "nginx does not serve the same bytes" >&2; exit 1; }
}

# cpu_ticks PID...: user and system clock ticks the processes have used so far.
cpu_ticks() {
  local pid sum=0 t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}

# run NAME URL PID...: prints one result line and leaves its requests/second in $rps and the
# server's CPU time per request in $cpu_us (microseconds, user and system, from the PIDs' clock
# ticks), which depends less on what else the machine runs than the request rate does. wrk runs
# as the layout says: on wrk_cpus (anywhere when empty) with `threads` threads; server_n is the
# number of cores the server was pinned to (0: none).
rps=
cpu_us=
now_ms() { date +%s%3N; }
run() {
  local name=$1 url=$2 out before after t0 t1 wrk_cpu
  shift 2
  on_cpus "$wrk_cpus" wrk -t"$threads" -c"$connections" -d1s "$url" >/dev/null # warm-up
  before=$(cpu_ticks "$@")
  t0=$(now_ms)
  out=$( { TIMEFORMAT='%U %S'; time on_cpus "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url"; } 2>&1)
  t1=$(now_ms)
  after=$(cpu_ticks "$@")
  wrk_cpu=$(tail -1 <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local avg p99 errs reqs cpu busy
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$reqs" \
    'BEGIN { if (n > 0) printf "%.1fus", t / hz * 1e6 / n; else print "-" }')
  cpu_us=${cpu%us}
  errs=$(awk -F': *' '/Non-2xx or 3xx responses|Socket errors/ {printf "%s%s: %s", sep, $1, $2; sep="; "}' <<<"$out")
  # How busy each side kept its cores: pinned, in percent of the cores it had (the server
  # should be near 100, wrk below); unpinned, in cores kept busy on average.
  busy=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v ms=$((t1 - t0)) -v n="$server_n" \
    -v w="$wrk_cpu" -v wn=$((cores - server_n)) 'BEGIN { split(w, c, " "); if (ms <= 0) exit;
      s = t / hz / (ms / 1000); k = (c[1] + c[2]) / (ms / 1000);
      if (n > 0) printf "server %.0f%% of %d cores, wrk %.0f%% of %d", 100 * s / n, n, 100 * k / wn, wn;
      else printf "server %.2f cores busy, wrk %.2f", s, k }')
  printf '%-34s %12s %10s %10s %10s  %s%s\n' "$name" "$rps" "$avg" "$p99" "$cpu" "$busy" "${errs:+; $errs}"
}

median() { sort -g | awk 'NF {v[++n] = $1} END {print v[int((n + 1) / 2)]}'; }

# measure LAYOUT FIRST: starts both servers as the layout places them, runs the interleaved
# rounds (after /api/ping when FIRST is 1) and leaves the layout's summary line in $summary.
summary=
measure() {
  local layout=$1 first=$2 server_cpus="" workers where placed
  case $layout in
    pinned)
      server_n=$pinned_n server_cpus="0-$((pinned_n - 1))" wrk_cpus="$pinned_n-$((cores - 1))"
      threads=$pinned_threads workers=$pinned_workers
      where="servers on cpus $server_cpus; wrk on cpus $wrk_cpus"
      placed="servers on $pinned_n cores"
      ;;
    unpinned)
      server_n=0 wrk_cpus="" threads=$unpinned_threads workers=$unpinned_workers
      where="nothing pinned"
      placed="unpinned, wrk $threads threads"
      ;;
    *) echo "unknown layout $layout (pinned, unpinned)" >&2; exit 1 ;;
  esac
  start_servers "$server_cpus" "$workers"
  local size
  size=$(stat -c %s "$work/nginx/html$file")
  echo "$layout: nginx $workers worker(s); $where; wrk $threads threads, $connections connections, $duration per target"
  echo "response heads: nginx $(curl -fsS -o /dev/null -D - "$ngx$file" | wc -c) bytes, panel $(curl -fsS -o /dev/null -D - "$panel$file" | wc -c) bytes"
  printf '%-34s %12s %10s %10s %10s\n' target "requests/s" "avg lat" "p99 lat" "cpu/req"
  ((first)) && run "panel /api/ping" "$panel/api/ping" "$panel_pid"
  local panel_rates="" panel_cpus="" nginx_rates="" nginx_cpus="" round_cpu="" nginx_cpu i
  for ((i = 0; i < rounds; i++)); do
    # shellcheck disable=SC2046 # one PID per word
    run "nginx $file" "$ngx$file" "$nginx_pid" $(pgrep -P "$nginx_pid")
    nginx_rates+="$rps"$'\n' nginx_cpus+="$cpu_us"$'\n'
    nginx_cpu=$cpu_us
    run "panel $file" "$panel$file" "$panel_pid"
    panel_rates+="$rps"$'\n' panel_cpus+="$cpu_us"$'\n'
    # The CPU ratio of each round, whose two runs met the same load.
    round_cpu+="${round_cpu:+ }$(awk -v p="$cpu_us" -v n="$nginx_cpu" 'BEGIN { printf "%.2f", (n > 0 ? p / n : 0) }')"
  done
  stop_servers
  summary=$(awk -v pr="$(median <<<"$panel_rates")" -v pc="$(median <<<"$panel_cpus")" \
    -v nr="$(median <<<"$nginx_rates")" -v nc="$(median <<<"$nginx_cpus")" \
    -v machine="$(awk '{print $1 "/" $2}' /proc/loadavg)" -v cores="$cores" -v size="$size" \
    -v placed="$placed" -v workers="$workers" -v rounds="$round_cpu" 'BEGIN {
    printf "static file (%d bytes), %s: anchor nginx (%d workers) %.0f req/s %.1f us CPU/req | product panel %.0f req/s %.1f us CPU/req | ratio %.2f, CPU %.2fx (per round %s; goals: ratio >= 1.1 pinned, CPU <= 0.9x) (load %s on %d cores)\n",
      size, placed, workers, nr, nc, pr, pc, (nr > 0 ? pr / nr : 0), (nc > 0 ? pc / nc : 0), rounds, machine, cores }')
  echo
  echo "$summary"
  echo
}

echo "panel: $bin"
echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //')"
echo "static file: $file"
echo
lines=()
first=1
for layout in $layouts; do
  measure "$layout" "$first"
  lines+=("$summary")
  first=0
done
printf '%s\n' "${lines[@]}"
