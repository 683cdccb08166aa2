#!/usr/bin/env bash
# A four-step selector watch on a 4 MiB nested page: the briefing's selector (gumbo) beside
# python3-lxml with python3-cssselect on the same file; prints both medians and their ratio.
# Run by hand on an idle machine; never part of CI.
#   bench/selector_vs_lxml.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/selector-bench"
runs="${1:-10}"
# Debian's interpreter, which has python3-lxml and python3-cssselect.
py="${PYTHON:-/usr/bin/python3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target selector_bench >/dev/null || cmake --build "$build" --target selector_bench
ours="$("$build/src/briefing/selector_bench" "$tmp/page.html" "$runs")"
theirs="$("$py" "$root/bench/selector_lxml.py" "$tmp/page.html" "$runs")"
echo "briefing selector: $ours"
echo "lxml + cssselect:  $(echo "$theirs" | head -1)"
ours_ms="$(echo "$ours" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p')"
theirs_ms="$(echo "$theirs" | sed -n 's/^MEDIAN_MS //p')"
"$py" -c "print(f'ratio (briefing / lxml): {float(\"$ours_ms\") / float(\"$theirs_ms\"):.2f}')"
