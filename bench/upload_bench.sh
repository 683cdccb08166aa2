#!/usr/bin/env bash
# Uploads of one large file through the panel, side by side with the tools that move files
# without it: to an SSH host on loopback (tests/services/sshd.sh) as one multipart request and
# as 8 MiB chunks four at a time, beside `scp` of the same file; then to the panel's own machine
# the same two ways, beside `cp`. Prints times, MB/s and the ratios; the goal is chunked uploads
# not slower than scp. Needs root (the sshd's test user); run by hand on an otherwise idle
# machine with a release build; see bench/README.md. scp runs in its original protocol (-O):
# the test server offers no SFTP subsystem.
#
#   bench/upload_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_MB (1024).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
mb=${BENCH_MB:-1024}

# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need scp "apt-get install openssh-client"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }
export VL_TEST_SYSTEM_USER=${VL_TEST_SYSTEM_USER:-1}

chmod 755 "$work"
port=$("$root/tests/services/sshd.sh" start "$work/sshd")
extra_cleanup+=("'$root/tests/services/sshd.sh' stop '$work/sshd'")
mkdir -p "$work/remote" "$work/data/config" "$work/local"
chmod 777 "$work/remote"
cat >"$work/data/config/environments.json" <<JSON
[{"id":"lab","name":"Lab","type":"","host":"127.0.0.1","port":$port,"username":"vltest",
  "targetKey":"$work/sshd/id_client"}]
JSON
start_panel

file=$work/file.bin
head -c "$((mb * 1048576))" /dev/urandom >"$file"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

single() {  # env dest
  curl -fsS -o /dev/null -F "envId=$1" -F "path=$2" -F "file=@$file" "$panel/api/files/upload?envId=$1"
}

chunked() {  # env dest
  python3 - "$panel" "$1" "$2" "$file" <<'PY'
import http.client, json, os, sys, threading, urllib.parse
base, env, dest, path = sys.argv[1:5]
host = urllib.parse.urlparse(base)
size = os.path.getsize(path)
def call(method, url, body, ctype="application/json"):
    c = http.client.HTTPConnection(host.hostname, host.port, timeout=600)
    c.request(method, url, body, {"Content-Type": ctype})
    r = c.getresponse(); data = r.read(); c.close()
    if r.status != 200: sys.exit(f"{method} {url}: {r.status} {data!r}")
    return json.loads(data)
init = call("POST", "/api/files/upload/init", json.dumps({"envId": env, "path": dest, "size": size}))
if init.get("fallback"): sys.exit("the host has no dd")
todo = list(range(init["chunks"])); lock = threading.Lock()
def worker():
    with open(path, "rb") as f:
        while True:
            with lock:
                if not todo: return
                i = todo.pop(0)
            f.seek(i * init["chunkSize"]); data = f.read(init["chunkSize"])
            call("PUT", f"/api/files/upload/chunk?envId={env}&id={init['id']}&index={i}", data,
                 "application/octet-stream")
threads = [threading.Thread(target=worker) for _ in range(init["parallel"])]
for t in threads: t.start()
for t in threads: t.join()
call("POST", "/api/files/upload/complete", json.dumps({"id": init["id"]}))
PY
}

declare -A secs
run() {  # name command...
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@"
  t1=$(now)
  secs[$name]=$(elapsed "$t0" "$t1")
  printf '%-22s %8s s %9s MB/s\n' "$name" "${secs[$name]}" \
    "$(python3 -c "print(f'{$mb / float(${secs[$name]}):.1f}')")"
}
check_same() { cmp -s "$file" "$1" || { echo "$1 differs from the source" >&2; exit 1; }; }

echo "file: $mb MiB"
run "ssh: scp" scp -O -q -i "$work/sshd/id_client" -P "$port" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null "$file" "vltest@127.0.0.1:$work/remote/scp.bin"
run "ssh: single request" single lab "$work/remote/single.bin"
check_same "$work/remote/single.bin"
run "ssh: chunked x4" chunked lab "$work/remote/chunked.bin"
check_same "$work/remote/chunked.bin"
run "local: cp" cp "$file" "$work/local/cp.bin"
run "local: single request" single local "$work/local/single.bin"
check_same "$work/local/single.bin"
run "local: chunked x4" chunked local "$work/local/chunked.bin"
check_same "$work/local/chunked.bin"

ratio() { python3 -c "print(f'{float(\"$1\") / float(\"$2\"):.2f}')"; }
echo "ratios (time over the tool's; goal for chunked over ssh: at most 1.00):"
echo "  ssh single / scp:    $(ratio "${secs[ssh: single request]}" "${secs[ssh: scp]}")"
echo "  ssh chunked / scp:   $(ratio "${secs[ssh: chunked x4]}" "${secs[ssh: scp]}")"
echo "  local single / cp:   $(ratio "${secs[local: single request]}" "${secs[local: cp]}")"
echo "  local chunked / cp:  $(ratio "${secs[local: chunked x4]}" "${secs[local: cp]}")"
