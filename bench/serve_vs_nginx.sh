#!/usr/bin/env bash
# Whole-process serving benchmark: the panel's /api/ping and one of its static files against
# nginx serving a copy of the same file. Run by hand on an otherwise idle machine; see
# bench/README.md.
#
#   bench/serve_vs_nginx.sh [path/to/velmora]
#
# The static file is measured in BENCH_ROUNDS interleaved rounds (nginx, then the panel); the
# last line gives the anchor (nginx), the product (the panel) and their ratio from the medians,
# and the CPU ratio of each round. Both servers run pinned to the same SERVER_CORES cores (a
# third of them by default) and wrk to the others, with a thread per core, so that the server
# is the limit and not wrk (on loopback wrk spends about as much CPU per answer as the server
# does): each round prints how busy the server kept its cores and wrk kept its own.
#
# Knobs (environment): BENCH_DURATION (10s), BENCH_ROUNDS (3), SERVER_CORES (a third of the
# cores), BENCH_THREADS (one per core wrk gets), BENCH_CONNECTIONS (64), NGINX_WORKERS (as many
# as the panel's base workers, half the machine's cores; a number, so that the line says how
# many ran).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
server_n=${SERVER_CORES:-$((cores / 3 > 0 ? cores / 3 : 1))}
((server_n < cores)) || { echo "SERVER_CORES must leave wrk a core" >&2; exit 1; }
server_cpus="0-$((server_n - 1))"
wrk_cpus="$server_n-$((cores - 1))"
threads=${BENCH_THREADS:-$((cores - server_n))}
connections=${BENCH_CONNECTIONS:-64}
nginx_workers=${NGINX_WORKERS:-$(((cores + 1) / 2))}
[[ $nginx_workers =~ ^[0-9]+$ ]] || { echo "NGINX_WORKERS must be a number" >&2; exit 1; }
file=/static/shell/app.css

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing $1 ($2)" >&2; exit 1; }; }
need wrk "apt-get install wrk"
need nginx "apt-get install nginx-light"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")
panel_pid=
nginx_pid=
cleanup() {
  local pid
  for pid in "$panel_pid" "$nginx_pid"; do
    [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$panel_pid" "$nginx_pid"; do
    [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Two distinct free loopback ports, taken while both are held.
read -r panel_port nginx_port < <(python3 -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')

# The panel, with a fresh data directory and nothing from the caller's VL_ settings.
mkdir -p "$work/data"
(
  cd "$work/data"
  for v in $(compgen -e | grep '^VL_' || true); do unset "$v"; done
  export VL_MODE=offline VL_DATA_DIR="$work/data" VL_NO_BROWSER=1
  exec taskset -c "$server_cpus" "$bin" -addr "127.0.0.1:$panel_port"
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

# nginx in the foreground with its own prefix, serving the panel's copy of the file.
mkdir -p "$work/nginx/html$(dirname "$file")" "$work/nginx/logs"
curl -fsS -o "$work/nginx/html$file" "$panel$file"
[[ -s $work/nginx/html$file ]] || { echo "the panel served an empty $file" >&2; exit 1; }
# Workers may run as an unprivileged user: let them read the tree.
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  types { text/css css; }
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
EOF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' \
  >"$work/nginx/logs/stdout.log" 2>&1 &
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

# cpu_ticks PID...: user and system clock ticks the processes have used so far.
cpu_ticks() {
  local pid sum=0 t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}

# run NAME URL PID...: prints one result line and leaves its requests/second in $rps. The
# server's CPU time per request (microseconds, user and system, from the PIDs' clock ticks)
# depends less on what else the machine runs than the request rate does.
rps=
now_ms() { date +%s%3N; }
run() {
  local name=$1 url=$2 out before after t0 t1 wrk_cpu
  shift 2
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d1s "$url" >/dev/null # warm-up
  before=$(cpu_ticks "$@")
  t0=$(now_ms)
  out=$( { TIMEFORMAT='%U %S'; time taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url"; } 2>&1)
  t1=$(now_ms)
  after=$(cpu_ticks "$@")
  wrk_cpu=$(tail -1 <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local avg p99 errs reqs cpu
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$reqs" \
    'BEGIN { if (n > 0) printf "%.1fus", t / hz * 1e6 / n; else print "-" }')
  cpu_us=${cpu%us}
  errs=$(awk -F': *' '/Non-2xx or 3xx responses|Socket errors/ {printf "%s%s: %s", sep, $1, $2; sep="; "}' <<<"$out")
  # How busy each side kept its cores (percent): the server should be near 100, wrk below.
  busy=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v ms=$((t1 - t0)) -v n="$server_n" \
    -v w="$wrk_cpu" -v wn=$((cores - server_n)) 'BEGIN { split(w, c, " ");
      if (ms > 0) printf "server %.0f%% of %d cores, wrk %.0f%% of %d", 100 * t / hz / (ms / 1000) / n, n, 100 * (c[1] + c[2]) / (ms / 1000) / wn, wn }')
  printf '%-34s %12s %10s %10s %10s  %s%s\n' "$name" "$rps" "$avg" "$p99" "$cpu" "$busy" "${errs:+; $errs}"
}

size=$(stat -c %s "$work/nginx/html$file")
echo "panel: $bin"
echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), $nginx_workers worker(s)"
echo "servers on cpus $server_cpus; wrk on cpus $wrk_cpus: $threads threads, $connections connections, $duration per target"
echo "static file: $file ($size bytes)"
echo
printf '%-34s %12s %10s %10s %10s\n' target "requests/s" "avg lat" "p99 lat" "cpu/req"
run "panel /api/ping" "$panel/api/ping" "$panel_pid"
panel_rates="" panel_cpus="" nginx_rates="" nginx_cpus="" round_cpu=""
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
median() { sort -g | awk 'NF {v[++n] = $1} END {print v[int((n + 1) / 2)]}'; }
echo
awk -v pr="$(median <<<"$panel_rates")" -v pc="$(median <<<"$panel_cpus")" \
  -v nr="$(median <<<"$nginx_rates")" -v nc="$(median <<<"$nginx_cpus")" \
  -v machine="$(awk '{print $1 "/" $2}' /proc/loadavg)" -v cores="$cores" -v size="$size" -v server_n="$server_n" \
  -v workers="$nginx_workers" -v rounds="$round_cpu" 'BEGIN {
  printf "static file (%d bytes), servers on %d cores: anchor nginx (%d workers) %.0f req/s %.1f us CPU/req | product panel %.0f req/s %.1f us CPU/req | ratio %.2f, CPU %.2fx (per round %s) (load %s on %d cores)\n",
    size, server_n, workers, nr, nc, pr, pc, (nr > 0 ? pr / nr : 0), (nc > 0 ? pc / nc : 0), rounds, machine, cores }'
