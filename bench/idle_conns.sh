#!/usr/bin/env bash
# Many held connections: opens BENCH_IDLE (10000) keep-alive connections that are served once and
# then stay idle, runs wrk with BENCH_ACTIVE (1000) busy connections against /api/ping beside
# them, and prints the panel's threads and resident memory at each stage. Run by hand; see
# bench/README.md.
#
#   bench/idle_conns.sh [path/to/velmora]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
idle=${BENCH_IDLE:-10000}
active=${BENCH_ACTIVE:-1000}
duration=${BENCH_DURATION:-10s}
cores=$(nproc)
threads=${BENCH_THREADS:-$((cores < 4 ? cores : 4))}
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }
# The panel, the holder and wrk each need a descriptor per connection.
ulimit -n $(( (idle + active) * 2 + 1024 )) 2>/dev/null || ulimit -n "$(ulimit -Hn)"

start_panel
printf '%-40s %8s %10s\n' stage threads "RSS (MB)"
printf '%-40s %8s %10s\n' "started" "$(panel_threads)" "$(panel_rss_mb)"

# The holder: opens the connections, sends one request on each, reads the answers, then waits
# until its standard input closes.
mkfifo "$work/hold"
cat >"$work/holder.py" <<'PY'
import selectors, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
req = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
socks, sel, done = [], selectors.DefaultSelector(), 0
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, bytearray())
    socks.append(s)
while done < n:
    for key, _ in sel.select(timeout=30):
        data = key.fileobj.recv(65536)
        key.data.extend(data)
        if b"velmora" in key.data or not data:
            sel.unregister(key.fileobj)
            done += 1
ok = sum(1 for s in socks if s.fileno() >= 0)
print("held", ok, flush=True)
sys.stdin.read()
PY
python3 "$work/holder.py" "$panel_port" "$idle" <"$work/hold" >"$work/holder.out" 2>&1 &
holder_pid=$!
exec 9>"$work/hold"
extra_cleanup+=("exec 9>&-; kill $holder_pid 2>/dev/null; wait $holder_pid 2>/dev/null")
for _ in $(seq 1 600); do
  grep -q '^held' "$work/holder.out" 2>/dev/null && break
  kill -0 "$holder_pid" 2>/dev/null || { cat "$work/holder.out" >&2; exit 1; }
  sleep 0.1
done
grep '^held' "$work/holder.out" || { echo "the holder did not finish" >&2; cat "$work/holder.out" >&2; exit 1; }
printf '%-40s %8s %10s\n' "$idle idle keep-alive connections" "$(panel_threads)" "$(panel_rss_mb)"

wrk -t"$threads" -c"$active" -d"$duration" --latency "$panel/api/ping" >"$work/wrk.out" &
wrk_pid=$!
peak_threads=0
peak_rss=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  t=$(panel_threads); r=$(panel_rss_mb)
  (( t > peak_threads )) && peak_threads=$t
  awk -v a="$r" -v b="$peak_rss" 'BEGIN { exit !(a > b) }' && peak_rss=$r
  sleep 0.5
done
wait "$wrk_pid"
printf '%-40s %8s %10s\n' "+ $active active (peak during wrk)" "$peak_threads" "$peak_rss"
curl -fsS -o /dev/null "$panel/api/ping" || { echo "the panel stopped answering" >&2; exit 1; }
echo
awk '/Requests\/sec|Latency|99%|Non-2xx|Socket errors/' "$work/wrk.out"
