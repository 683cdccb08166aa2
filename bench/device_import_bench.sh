#!/usr/bin/env bash
# Device import beside the usual tools, through the fake adb (tests/fixtures/fake_adb), whose
# pull is `cp -p`.
#
#   bench/device_import_bench.sh [path to the velmora binary]
#
# 1. Import: a phone tree of 20,000 files (2 GiB: 4,000 folders of five 100 KiB files under
#    DCIM) made once under $VL_BENCH_TREE (default /var/tmp/velmora-device-import-tree), then in
#    each round, one after the other: POST /api/devices/import of DCIM (curl), `cp -r` of the
#    same tree, and the fake adb alone (one `adb shell ls -lA` per folder and one `adb pull -a`
#    per file from a shell loop: the outside tool's own cost without the engine). Prints files/s
#    and MB/s of the import and of cp, and the engine's own cost (import minus the tool alone) as
#    a share of cp's time; goal: under 10 %.
# 2. Thumbnails: 100 photos of 12 megapixels (4000x3000 JPEG, made once with ImageMagick), each
#    made into a 320-pixel thumbnail through GET /api/devices/thumb from a cold cache, then
#    again from the cache, beside `convert -thumbnail 320x320` of the same files and beside
#    `convert -define jpeg:size=640x640 -thumbnail 320x320` (ImageMagick told the size, so that
#    libjpeg decodes at a reduced scale); goal: cold not slower than the told ImageMagick.
# VL_BENCH_FILES and VL_BENCH_PHOTOS shrink the work for a quick try; VL_BENCH_ROUNDS (default
# 3) sets the interleaved rounds, of which the medians are printed; VL_BENCH_PARTS (default
# "import thumbs") picks the parts to run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/src/main/velmora}
[[ -x $bin ]] || bin=$here/../build/ci/src/main/velmora
[[ -x $bin ]] || { echo "no velmora binary (give its path)" >&2; exit 1; }
bin=$(realpath "$bin")
source "$here/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need convert "apt-get install imagemagick"
need bc "apt-get install bc"

fake=$(realpath "$here/../tests/fixtures/fake_adb/adb")
files=${VL_BENCH_FILES:-20000}
photos=${VL_BENCH_PHOTOS:-100}
rounds=${VL_BENCH_ROUNDS:-3}
tree=${VL_BENCH_TREE:-/var/tmp/velmora-device-import-tree}-$files-$photos

if [[ ! -f $tree.complete ]]; then
  echo "making the phone tree in $tree (once)" >&2
  rm -rf "$tree"
  python3 - "$tree/DCIM" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
block = os.urandom(100 * 1024)
for i in range(n):
    d = os.path.join(root, f"d{i // 5:04d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"IMG_{i:05d}.jpg"), "wb") as f:
        f.write(block[: 100 * 1024 - 8] + i.to_bytes(8, "little"))
PY
  mkdir -p "$tree/Photos"
  convert -size 4000x3000 plasma:fractal -quality 90 "$tree/Photos/P_0000.jpg"
  for i in $(seq 1 $((photos - 1))); do cp "$tree/Photos/P_0000.jpg" "$tree/Photos/P_$(printf %04d "$i").jpg"; done
  touch "$tree.complete"
fi

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
bytes=$(du -sb "$tree/DCIM" | cut -f1)
mb=$(echo "scale=1; $bytes / 1048576" | bc)

panel_env=("VL_ADB_PATH=$fake" "FAKE_ADB_ROOT=$tree" "XDG_CACHE_HOME=$work/cache")
start_panel
device=adb:R58M12ABCD

parts=" ${VL_BENCH_PARTS:-import thumbs} "
imp=() cpt=() pulls=()
[[ $parts == *" import "* ]] || rounds_import=0
for r in $(seq 1 "${rounds_import:-$rounds}"); do
  rm -rf "$work/data/imports" "$work/cp" "$work/pulls"
  t=$(now)
  out=$(curl -fsS -X POST -H 'Content-Type: application/json' \
    -d "{\"deviceId\":\"$device\",\"paths\":[\"DCIM\"],\"label\":\"bench\",\"skipExisting\":false}" \
    "$panel/api/devices/import")
  imp+=("$(elapsed "$t")")
  copied=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["copied"])' <<<"$out")
  [[ $copied == "$files" ]] || { echo "the import copied $copied of $files files: $out" >&2; exit 1; }
  t=$(now)
  cp -r "$tree/DCIM" "$work/cp"
  cpt+=("$(elapsed "$t")")
  mkdir -p "$work/pulls"
  t=$(now)
  (cd "$tree" && find DCIM -type d) | while read -r d; do
    FAKE_ADB_ROOT=$tree "$fake" -s R58M12ABCD shell "ls -lA '/sdcard/$d' 2>/dev/null" >/dev/null
  done
  (cd "$tree" && find DCIM -type f) | while read -r f; do
    FAKE_ADB_ROOT=$tree "$fake" -s R58M12ABCD pull -a "/sdcard/$f" "$work/pulls/${f//\//_}" >/dev/null
  done
  pulls+=("$(elapsed "$t")")
done
rm -rf "$work/data/imports" "$work/cp" "$work/pulls"
if [[ $parts == *" import "* ]]; then
i=$(printf '%s\n' "${imp[@]}" | median)
c=$(printf '%s\n' "${cpt[@]}" | median)
p=$(printf '%s\n' "${pulls[@]}" | median)
own=$(echo "$i - $p" | bc)
printf 'import %d files (%s MB): anchor cp -r %.3f s (%.0f files/s, %.1f MB/s) | product %.3f s (%.0f files/s, %.1f MB/s) | ratio %.2f; fake adb alone %.3f s, engine own cost %.3f s = %.1f%% of cp (goal < 10%%) (%s)\n' \
  "$files" "$mb" "$c" "$(echo "$files / $c" | bc -l)" "$(echo "$mb / $c" | bc -l)" \
  "$i" "$(echo "$files / $i" | bc -l)" "$(echo "$mb / $i" | bc -l)" "$(echo "$i / $c" | bc -l)" \
  "$p" "$own" "$(echo "100 * $own / $c" | bc -l)" "$(machine_load)"
fi
[[ $parts == *" thumbs "* ]] || exit 0

cold=() warm=() magick=() hinted=()
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/cache/velmora/thumbnails"/* 2>/dev/null || true
  mkdir -p "$work/thumbs"
  t=$(now)
  for n in $(seq 0 $((photos - 1))); do
    curl -fsS -o /dev/null "$panel/api/devices/thumb?device=$device&path=Photos/P_$(printf %04d "$n").jpg&size=$r&max=320"
  done
  cold+=("$(elapsed "$t")")
  t=$(now)
  for n in $(seq 0 $((photos - 1))); do
    curl -fsS -o /dev/null "$panel/api/devices/thumb?device=$device&path=Photos/P_$(printf %04d "$n").jpg&size=$r&max=320"
  done
  warm+=("$(elapsed "$t")")
  t=$(now)
  for n in $(seq 0 $((photos - 1))); do
    convert "$tree/Photos/P_$(printf %04d "$n").jpg" -thumbnail 320x320 "$work/thumbs/t.jpg"
  done
  magick+=("$(elapsed "$t")")
  t=$(now)
  for n in $(seq 0 $((photos - 1))); do
    convert -define jpeg:size=640x640 "$tree/Photos/P_$(printf %04d "$n").jpg" -thumbnail 320x320 "$work/thumbs/t.jpg"
  done
  hinted+=("$(elapsed "$t")")
done
tc=$(printf '%s\n' "${cold[@]}" | median)
tw=$(printf '%s\n' "${warm[@]}" | median)
tm=$(printf '%s\n' "${magick[@]}" | median)
th=$(printf '%s\n' "${hinted[@]}" | median)
printf 'thumbnails of %d 12 MP photos: anchor convert -define jpeg:size=640x640 -thumbnail %.3f s | product cold %.3f s, ratio %.2f (goal <= 1) | convert -thumbnail %.3f s, ratio %.2f | cached %.3f s, ratio %.3f (%s)\n' \
  "$photos" "$th" "$tc" "$(echo "$tc / $th" | bc -l)" "$tm" "$(echo "$tc / $tm" | bc -l)" "$tw" "$(echo "$tw / $th" | bc -l)" "$(machine_load)"
