#!/usr/bin/env bash
# The heap dump reader against cat: a dump of a JVM filled to BENCH_HEAP_MB is parsed through
# POST /api/heapdump/import (a multipart upload by curl) and POST /api/heapdump/analyze (read
# from the dump folder of this machine), beside `cat dump >/dev/null` from the page cache and
# `jmap -histo` on the live JVM, and curl sending the same upload to a server that only reads
# it. Prints the times, the ratio to cat and the panel's peak RSS growth during each parse. Run
# by hand on an otherwise idle machine; see bench/README.md.
#
#   bench/hprof_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_HEAP_MB (4096; the JVM gets -Xmx of that plus a half, room for its
# list of objects to grow at small sizes), BENCH_ROUNDS (3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
heap_mb=${BENCH_HEAP_MB:-4096}

# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need javac "apt-get install openjdk-17-jdk-headless"
need jcmd "apt-get install openjdk-17-jdk-headless"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

# A program that holds about heap_mb of objects: many small ones and some big arrays, so that
# the dump has both kinds of records in realistic numbers.
mkdir -p "$work/java" "$work/root/heapdumps"
cat >"$work/java/Fill.java" <<'JAVA'
import java.util.*;
public class Fill {
  static class Node { long a; int b; Object next; }
  static final List<Object> keep = new ArrayList<>();
  public static void main(String[] args) throws Exception {
    long target = Long.parseLong(args[0]) << 20, held = 0;
    while (held < target) {
      for (int i = 0; i < 4096; i++) keep.add(new Node());
      keep.add(new long[16384]);
      held += 4096L * 32 + 16384L * 8;
    }
    System.out.println("up");
    System.out.flush();
    while (true) Thread.sleep(1000);
  }
}
JAVA
(cd "$work/java" && javac Fill.java)
java -Xmx$((heap_mb + heap_mb / 2))m -cp "$work/java" Fill "$heap_mb" >"$work/java/out" &
jvm=$!
extra_cleanup+=("kill -9 $jvm")
for _ in $(seq 1 600); do grep -q up "$work/java/out" 2>/dev/null && break; sleep 0.5; done
dump="$work/root/heapdumps/fill-20260101-000000.hprof"
jcmd "$jvm" GC.heap_dump "$dump" >/dev/null
size=$(stat -c %s "$dump")

mkdir -p "$work/data/config"
printf '[{"id":"here","type":"linux","host":"","rootPath":"%s"}]\n' "$work/root" \
  >"$work/data/config/environments.json"
start_panel

# Runs the command while a sampler beside it reads the panel's RSS every 10 ms; prints
# "<seconds> <peak RSS growth MB>". The time is taken around the command alone, so the
# sampling adds nothing to it (a sampler in the command's own loop would round every time up
# to its period).
rss_kb() { local k v _; while read -r k v _; do [[ $k == VmRSS: ]] && { echo "$v"; return; }; done <"/proc/$panel_pid/status"; }
timed() {
  local before t0 t1 sampler
  before=$(rss_kb)
  echo "$before" >"$work/peak"
  (
    peak=$before
    while :; do
      now=$(rss_kb)
      ((now > peak)) && { peak=$now; echo "$peak" >"$work/peak"; }
      sleep 0.01
    done
  ) &
  sampler=$!
  t0=$EPOCHREALTIME
  "$@" >/dev/null
  t1=$EPOCHREALTIME
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null || true
  python3 -c "print(f'{$t1 - $t0:.3f} {($(cat "$work/peak") - $before) / 1024:.1f}')"
}

# The least an upload by curl costs on this machine: curl sending the same form over loopback to
# a server that only reads it, so the import's line can be read against what the client and
# loopback TCP take on their own.
cat >"$work/sink.py" <<'PY'
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4); print(s.getsockname()[1], flush=True)
buf = bytearray(1 << 20); mv = memoryview(buf)
while True:
    c, _ = s.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        head += c.recv(65536)
    h, rest = head.split(b"\r\n\r\n", 1)
    fields = dict(l.split(b":", 1) for l in h.split(b"\r\n")[1:])
    fields = {k.strip().lower(): v.strip() for k, v in fields.items()}
    if fields.get(b"expect", b"").lower() == b"100-continue":
        c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    left = int(fields[b"content-length"]) - len(rest)
    while left > 0:
        k = c.recv_into(mv, min(left, len(buf)))
        if k == 0: break
        left -= k
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    c.close()
PY
python3 "$work/sink.py" >"$work/sink.port" &
extra_cleanup+=("kill $!")
for _ in $(seq 1 100); do [[ -s $work/sink.port ]] && break; sleep 0.05; done
sink=http://127.0.0.1:$(cat "$work/sink.port")/

cat "$dump" >/dev/null  # into the page cache
read -r t_histo _ < <(timed jmap -histo "$jvm")
# Interleaved rounds of cat, the import and the analysis. The panel keeps the analysis of a
# file it has parsed, so each round analyses a link of its own to the same dump.
rounds=${BENCH_ROUNDS:-3}
cats="" sinks="" imports="" analyses="" rss_import=0 rss_analyze=0
for ((i = 0; i < rounds; i++)); do
  read -r t _ < <(timed cat "$dump")
  cats+="$t "
  read -r t _ < <(timed curl -fsS -F "file=@$dump" "$sink")
  sinks+="$t "
  read -r t r < <(timed curl -fsS -F "file=@$dump" "$panel/api/heapdump/import")
  imports+="$t "
  rss_import=$(python3 -c "print(max($rss_import, $r))")
  name="fill-20260101-00000$((i + 1)).hprof"
  ln -f "$dump" "$work/root/heapdumps/$name"
  read -r t r < <(timed curl -fsS -H 'Content-Type: application/json' \
    -d "{\"envId\":\"here\",\"name\":\"$name\"}" "$panel/api/heapdump/analyze")
  analyses+="$t "
  rss_analyze=$(python3 -c "print(max($rss_analyze, $r))")
done

python3 - "$size" "$cats" "$t_histo" "$imports" "$rss_import" "$analyses" "$rss_analyze" "$(machine_load)" "$sinks" <<'PY'
import statistics, sys
size, cats, histo, imps, rss_imp, anas, rss_ana, load, sinks = sys.argv[1:]
med = lambda s: statistics.median(float(x) for x in s.split())
size = int(size); cat = med(cats)
print(f"dump: {size / 2**20:.0f} MiB; {load}; medians of {len(cats.split())} interleaved rounds")
print(f"jmap -histo (live)  {float(histo):8.3f} s")
for name, t, rss in (("import (upload)", med(imps), rss_imp), ("analyze", med(anas), rss_ana)):
    rss = float(rss)
    share = rss / (size / 2**20) * 100
    print(f"{name:16s} anchor cat {cat:6.3f} s | product {t:6.3f} s | ratio {t / cat if cat else 0:5.1f}"
          f" (goal <= 2); peak RSS +{rss:.0f} MB ({share:.1f}% of the dump)")
sink = med(sinks)
print(f"{'import (upload)':16s} anchor curl into a reading sink {sink:6.3f} s | product {med(imps):6.3f} s"
      f" | ratio {med(imps) / sink if sink else 0:5.2f} (the client's and loopback's own share)")
PY
