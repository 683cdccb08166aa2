#!/usr/bin/env bash
# A browser recording saved to the panel beside copying the same file: a BENCH_MB (300) MB WebM
# through POST /api/recording on loopback (curl sends it from disk) and `cp` of the file into
# another folder, BENCH_ROUNDS (3) rounds interleaved. Prints the best time and MB/s of each,
# their ratio, and the panel's peak resident memory growth over the uploads (flat when the body
# is streamed to the file and never held). Run by hand; see bench/README.md.
#
#   bench/recording_upload_bench.sh [path/to/velmora]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
size_mb=${BENCH_MB:-300}
rounds=${BENCH_ROUNDS:-3}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need bc "apt-get install bc"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }
bin=$(realpath "$bin")

start_panel
src=$work/recording.webm
# The EBML header of a WebM file, then filler up to the size (the panel tests only the head).
python3 - "$src" "$size_mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
size = min(mb << 20, 300 << 20)
with open(path, "wb") as f:
    f.write(b"\x1a\x45\xdf\xa3")
    block = bytes(range(256)) * 4096
    left = size - 4
    while left > 0:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
PY
bytes=$(stat -c %s "$src")
mkdir -p "$work/copies"

# The panel's peak resident memory, sampled every 20 ms while the uploads run.
peak_file=$work/peak
echo 0 >"$peak_file"
(
  peak=0
  while kill -0 "$panel_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$panel_pid/status" 2>/dev/null || echo 0)
    if [[ ${rss:-0} -gt $peak ]]; then peak=$rss; echo "$peak" >"$peak_file"; fi
    sleep 0.02
  done
) &
sampler=$!
extra_cleanup+=("kill $sampler 2>/dev/null")
base_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$panel_pid/status")

now() { date +%s.%N; }
best_up=
best_cp=
for round in $(seq 1 "$rounds"); do
  t0=$(now)
  answer=$(curl -sS --fail-with-body -H 'Content-Type: video/webm' --data-binary "@$src" \
    "$panel/api/recording?label=bench")
  t1=$(now)
  name=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["bytes"] == int(sys.argv[2]), d; print(d["name"])' "$answer" "$bytes")
  rm -f "$work/data/web/static/snapshots/$name"
  t2=$(now)
  cp "$src" "$work/copies/copy.webm"
  sync -f "$work/copies/copy.webm" 2>/dev/null || true
  t3=$(now)
  rm -f "$work/copies/copy.webm"
  up=$(echo "$t1 - $t0" | bc -l)
  cp_t=$(echo "$t3 - $t2" | bc -l)
  if [[ -z $best_up ]] || (($(echo "$up < $best_up" | bc -l))); then best_up=$up; fi
  if [[ -z $best_cp ]] || (($(echo "$cp_t < $best_cp" | bc -l))); then best_cp=$cp_t; fi
done
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak_kb=$(cat "$peak_file")
mb=$(echo "$bytes / 1048576" | bc -l)
printf 'recording upload %d MB: panel %.2f s (%.0f MB/s)  cp %.2f s (%.0f MB/s)  ratio panel/cp %.2f  panel peak RSS growth %.1f MB (%s)\n' \
  "$((bytes >> 20))" "$best_up" "$(echo "$mb / $best_up" | bc -l)" "$best_cp" \
  "$(echo "$mb / $best_cp" | bc -l)" "$(echo "$best_up / $best_cp" | bc -l)" \
  "$(echo "($peak_kb - $base_kb) / 1024" | bc -l)" "$(machine_load)"
