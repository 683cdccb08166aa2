#!/usr/bin/env bash
# Memory after large bodies: sends BENCH_BODIES (60) JSON bodies of BENCH_BODY_MB (2) MB each to a
# route that reads and parses them (/api/custom-actions/save, 8 MiB limit; the padding member is
# ignored and an empty list is saved), BENCH_CLIENTS (10) at a time, then waits BENCH_IDLE (30)
# seconds, and prints the panel's resident memory at start, right after the bodies and after the
# idle time. Run by hand; see bench/README.md.
#
#   bench/large_bodies_rss.sh [path/to/velmora]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
bodies=${BENCH_BODIES:-60}
size_mb=${BENCH_BODY_MB:-2}
clients=${BENCH_CLIENTS:-10}
idle=${BENCH_IDLE:-30}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

start_panel
printf '%-36s %10s %8s\n' stage "RSS (MB)" threads
printf '%-36s %10s %8s\n' "started" "$(panel_rss_mb)" "$(panel_threads)"

python3 - "$panel_port" "$bodies" "$size_mb" "$clients" <<'PY'
import http.client, sys, threading
port, bodies, size_mb, clients = (int(a) for a in sys.argv[1:5])
body = b'{"actions": [], "pad": "' + b"x" * (size_mb << 20) + b'"}'
left = list(range(bodies))
lock = threading.Lock()
failed = []
def worker():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while True:
        with lock:
            if not left:
                return
            left.pop()
        c.request("POST", "/api/custom-actions/save", body=body,
                  headers={"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failed.append(r.status)
threads = [threading.Thread(target=worker) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
if failed:
    sys.exit("answers other than 200: %r" % failed[:5])
PY
printf '%-36s %10s %8s\n' "after ${bodies} bodies of ${size_mb} MB" "$(panel_rss_mb)" "$(panel_threads)"
sleep "$idle"
printf '%-36s %10s %8s\n' "after ${idle} s idle" "$(panel_rss_mb)" "$(panel_threads)"
