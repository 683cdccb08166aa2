#!/usr/bin/env bash
# Refuses an include that points up the dependency order. src/CMakeLists.txt lists the source
# folders lowest first (VL_FOLDERS), and a file may include only headers of its own folder and of
# folders listed before it. A file belongs to the longest listed folder its path lies in, and so
# does an included header; paths outside every listed folder (system headers, generated files)
# are not looked at. Tests (*_test.cpp) may also use base/testing, the helpers every test links,
# which is listed above base only because it is built on it.
#
#   cmake/check_layers.sh [SRC_DIR]    SRC_DIR defaults to the tree's src/
#
# Prints each include that points up and fails when there is one.
set -euo pipefail
src="${1:-$(cd "$(dirname "$0")/.." && pwd)/src}"
list="$src/CMakeLists.txt"
[ -f "$list" ] || { echo "layer check: $list is missing"; exit 2; }

# The folders between "set(VL_FOLDERS" and its closing parenthesis, in order.
folders="$(awk '/^set\(VL_FOLDERS/ {on = 1; next}
               on && /\)/ {exit}
               on {gsub(/[ \t]/, ""); if ($0 != "" && $0 !~ /^#/) print}' "$list")"
[ -n "$folders" ] || { echo "layer check: no VL_FOLDERS in $list"; exit 2; }

cd "$src"
find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' \) -printf '%P\n' |
  LC_ALL=C sort |
  xargs -r -d '\n' grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' /dev/null |
  awk -v folders="$folders" '
    BEGIN {
      n = split(folders, f, "\n")
      for (i = 1; i <= n; i++) rank[f[i]] = i
      bad = 0
    }
    # The rank of the longest listed folder that the file path lies in (0 for none); the
    # folder itself is left in `found`.
    function owner(path,   d) {
      d = path
      while (sub(/\/[^\/]*$/, "", d)) if (d in rank) { found = d; return rank[d] }
      found = ""
      return 0
    }
    {
      # file:line:text
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      from = owner(file); from_dir = found
      if (from == 0) next
      to = owner(inc); to_dir = found
      if (to <= from) next
      if (file ~ /_test\.cpp$/ && to_dir == "base/testing") next
      printf "%s:%s: %s includes %s of %s, which src/CMakeLists.txt lists after %s\n",
             file, line, file, inc, to_dir, from_dir
      bad++
    }
    END {
      if (bad) {
        printf "layer check: %d include(s) point up the folder order of src/CMakeLists.txt\n", bad
        exit 1
      }
      print "layer check: every include follows the folder order of src/CMakeLists.txt"
    }'
