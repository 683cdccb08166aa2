#!/usr/bin/env bash
# The heap dump reader against cat: a dump of a JVM filled to BENCH_HEAP_MB is parsed through
# POST /api/heapdump/import (a multipart upload by curl) and POST /api/heapdump/analyze (read
# from the dump folder of this machine), beside `cat dump >/dev/null` from the page cache and
# `jmap -histo` on the live JVM. Prints the times, the ratio to cat and the panel's peak RSS
# growth during each parse. Run by hand on an otherwise idle machine; see bench/README.md.
#
#   bench/hprof_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_HEAP_MB (4096; the JVM gets -Xmx of that plus a quarter).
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
java -Xmx$((heap_mb + heap_mb / 4))m -cp "$work/java" Fill "$heap_mb" >"$work/java/out" &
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

seconds() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
# Runs the command while sampling the panel's RSS; prints "<seconds> <peak RSS growth MB>".
timed() {
  local before peak now t0 t1 pid
  before=$(panel_rss_mb)
  peak=$before
  t0=$(seconds)
  "$@" >/dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(panel_rss_mb)
    peak=$(python3 -c "print(max($peak, $now))")
    sleep 0.05
  done
  wait "$pid"
  t1=$(seconds)
  python3 -c "print(f'{$t1 - $t0:.2f} {$peak - $before:.1f}')"
}

cat "$dump" >/dev/null  # into the page cache
read -r t_cat _ < <(timed cat "$dump")
read -r t_histo _ < <(timed jmap -histo "$jvm")
read -r t_import rss_import < <(timed curl -fsS -F "file=@$dump" "$panel/api/heapdump/import")
read -r t_analyze rss_analyze < <(timed curl -fsS -H 'Content-Type: application/json' \
  -d '{"envId":"here","name":"fill-20260101-000000.hprof"}' "$panel/api/heapdump/analyze")

python3 - "$size" "$t_cat" "$t_histo" "$t_import" "$rss_import" "$t_analyze" "$rss_analyze" <<'PY'
import sys
size, cat, histo, imp, rss_imp, ana, rss_ana = sys.argv[1:]
size = int(size); cat = float(cat)
print(f"dump: {size / 2**30:.2f} GiB")
print(f"cat >/dev/null      {cat:8.2f} s")
print(f"jmap -histo (live)  {float(histo):8.2f} s")
for name, t, rss in (("import route", imp, rss_imp), ("analyze route", ana, rss_ana)):
    t = float(t); rss = float(rss)
    share = rss / (size / 2**20) * 100
    print(f"{name:18s}  {t:8.2f} s  {t / cat if cat else 0:5.1f}x cat  peak RSS +{rss:.0f} MB ({share:.1f}% of the dump)")
PY
