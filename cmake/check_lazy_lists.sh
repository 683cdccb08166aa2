#!/usr/bin/env bash
# Refuses a function of a lazily loaded library (cmake/lazy_library.cmake) that the sources call
# but its list under cmake/lazy/ lacks. The stand-in defines only the listed functions, so such a
# call fails the link of whatever makes it; the release link covers only what the product binary
# calls, and a test, bench or fuzz target that calls one more function would otherwise fail only
# when it is next built.
#
#   cmake/check_lazy_lists.sh [TOP]    TOP defaults to the tree this script is in
#
# The libraries and their lists come from the vl_lazy() lines of the top CMakeLists.txt; the names
# a library offers from its installed shared object (nm -D). Every source file under src/, tests/
# and bench/ is searched for those names; one that is called or whose address is taken outside
# comments and string literals, and that its list lacks, is printed with the file, and the check
# fails. A name the library's headers define as a macro is left alone (what the macro calls is
# not followed).
set -euo pipefail
top="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$top"
for tool in nm g++; do
  command -v "$tool" >/dev/null || { echo "lazy list check: $tool is missing"; exit 2; }
done

# Libraries a stand-in loads along with its own, whose functions it binds too.
declare -A companions=([mongoc]="libbson-1.0.so.0")

find_library() {
  local soname="$1" path
  path="$( (/sbin/ldconfig -p 2>/dev/null || ldconfig -p 2>/dev/null || true) |
    awk -v s="$soname" '$1 == s { print $NF; exit }')"
  if [ -z "$path" ]; then
    for d in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib /lib; do
      [ -e "$d/$soname" ] && { path="$d/$soname"; break; }
    done
  fi
  echo "$path"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# "name soname" for every stand-in.
awk '/^[ \t]*vl_lazy\(/ { sub(/^[ \t]*vl_lazy\(/, ""); print $1, $2 }' CMakeLists.txt >"$work/lazy"
[ -s "$work/lazy" ] || { echo "lazy list check: no vl_lazy() lines in CMakeLists.txt"; exit 2; }

# offered: "function list" for every function a stand-in's libraries define.
: >"$work/offered"
while read -r name soname; do
  list="cmake/lazy/$name.txt"
  [ -f "$list" ] || { echo "lazy list check: $list is missing"; exit 2; }
  for so in "$soname" ${companions[$name]:-}; do
    lib="$(find_library "$so")"
    [ -n "$lib" ] || { echo "lazy list check: $so is not installed"; exit 2; }
    # Functions a program can link: unversioned or of the default version ("@@").
    nm -D --defined-only "$lib" |
      awk -v n="$name" '$2 ~ /^[TWi]$/ && ($3 !~ /@/ || $3 ~ /@@/) { sub(/@.*/, "", $3); print $3, n }'
  done >>"$work/offered"
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | awk -v n="$name" 'NF { print $1, n }'
done <"$work/lazy" >"$work/listed"
sort -u "$work/offered" -o "$work/offered"
sort -u "$work/listed" -o "$work/listed"
awk '{ print $1 }' "$work/offered" | sort -u >"$work/names"

# Words of the sources that name an offered function: "file name".
dirs=()
for d in src tests bench; do [ -d "$d" ] && dirs+=("$d"); done
find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' \) \
  -not -path '*/node_modules/*' -print0 |
  xargs -0 -r grep -oHwF -f "$work/names" /dev/null |
  awk -F: '{ print $1, $2 }' | sort -u >"$work/found"

# A found name is fine when a library that offers it lists it.
missing=0
while read -r file fn; do
  libs="$(awk -v f="$fn" '$1 == f { print $2 }' "$work/offered")"
  ok=0
  for l in $libs; do
    grep -qx "$fn $l" "$work/listed" && ok=1
  done
  [ "$ok" -eq 1 ] && continue
  # Only code counts: the word may stand in a comment, a message or an include.
  code="$work/code"
  g++ -fpreprocessed -dD -E -P -x c++ "$file" 2>/dev/null |
    sed -E -e '/^[[:space:]]*#[[:space:]]*include/d' -e 's/"([^"\\]|\\.)*"//g' >"$code" || true
  grep -qE "(^|[^A-Za-z0-9_.>])$fn[[:space:]]*\(|&[[:space:]]*$fn([^A-Za-z0-9_]|\$)" "$code" ||
    continue
  # A macro of the library's headers that the file includes.
  macro=0
  while read -r h; do
    for d in /usr/include /usr/include/x86_64-linux-gnu; do
      [ -f "$d/$h" ] && grep -qE "^[[:space:]]*#[[:space:]]*define[[:space:]]+$fn\b" "$d/$h" && macro=1
    done
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/p' "$file")
  [ "$macro" -eq 0 ] || continue
  for l in $libs; do
    echo "$file: $fn is not in cmake/lazy/$l.txt"
  done
  missing=1
done <"$work/found"
if [ "$missing" -ne 0 ]; then
  echo "Add each name to its list (one a line): the stand-in binds only the listed functions."
  exit 1
fi
echo "lazy list check: every function called through a stand-in is in its list"
