#!/usr/bin/env bash
# Start-up: the time from exec to the first 200 of GET /api/ping, BENCH_RUNS times (21) with a
# fresh data folder each and as many times with one reused folder, alternating. A client polls
# the port every 0.2 ms from before the exec. Prints the medians beside the 20 ms goal. Run by
# hand; see bench/README.md.
#
#   bench/start_first_200.sh [path/to/velmora]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
runs=${BENCH_RUNS:-21}
source "$root/bench/panel_lib.sh"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

python3 - "$bin" "$work" "$runs" "$(machine_load)" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, time
bin, work, runs, load = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def once(data):
    os.makedirs(data, exist_ok=True)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VL_")}
    env.update(VL_MODE="offline", VL_DATA_DIR=data, VL_NO_BROWSER="1")
    t0 = time.monotonic()
    p = subprocess.Popen([bin, "-addr", f"127.0.0.1:{port}"], cwd=data, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - t0 < 10:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                    c.sendall(f"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
                    head = c.recv(64)
                    if head.startswith(b"HTTP/1.1 200"):
                        return (time.monotonic() - t0) * 1000
            except OSError:
                time.sleep(0.0002)
        raise SystemExit("the panel did not answer within 10 s")
    finally:
        p.terminate()
        p.wait()

fresh, reused = [], []
once(os.path.join(work, "reused"))  # the reused folder's first start makes its files
for i in range(runs):
    d = os.path.join(work, f"fresh{i}")
    fresh.append(once(d))
    shutil.rmtree(d, ignore_errors=True)
    reused.append(once(os.path.join(work, "reused")))
for name, xs in (("fresh data folder", fresh), ("reused data folder", reused)):
    m = statistics.median(xs)
    print(f"start to first 200, {name:18s} anchor goal 20.0 ms | product median {m:5.1f} ms"
          f" (min {min(xs):.1f}) | ratio {m / 20:.2f} ({load})")
PY
