#!/usr/bin/env bash
# Checks (or, with --fix, applies) the repository's own formatting: C++ through clang-format
# with .clang-format, JavaScript through the Prettier pinned in package-lock.json with
# .prettierrc.json. The files are the ones git tracks (node_modules, build output and the
# vendored front-end copies are never tracked).
#
#   cmake/check_format.sh          list the files that differ; fail only when VL_FORMAT_CHECK=strict
#   cmake/check_format.sh --fix    rewrite every file that differs (make format)
#
# VL_FORMAT_CHECK: "strict" makes a difference fail the check, "warn" (the default) only lists
# it, "off" skips the check.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

fix=0
[ "${1:-}" = "--fix" ] && fix=1
mode="${VL_FORMAT_CHECK:-warn}"
if [ $fix -eq 0 ] && [ "$mode" = "off" ]; then
  echo "format check: skipped (VL_FORMAT_CHECK=off)"
  exit 0
fi

clang_format="${CLANG_FORMAT:-clang-format}"
prettier="$top/node_modules/.bin/prettier"
# A missing tool fails the check only where differences would (strict, or --fix).
missing() {
  echo "format check: $1 is missing (cmake/install_deps.sh installs it)"
  if [ $fix -eq 1 ] || [ "$mode" = "strict" ]; then exit 1; fi
  exit 0
}
command -v "$clang_format" >/dev/null || missing "$clang_format"
[ -x "$prettier" ] || missing "$prettier"

mapfile -d '' cpp < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
mapfile -d '' js < <(git ls-files -z -- '*.js' '*.mjs' '*.cjs')

if [ $fix -eq 1 ]; then
  [ ${#cpp[@]} -eq 0 ] || printf '%s\0' "${cpp[@]}" | xargs -0 -n 50 -P 4 "$clang_format" -i --style=file
  [ ${#js[@]} -eq 0 ] || "$prettier" --log-level warn --write "${js[@]}"
  exit 0
fi

differ=()
if [ ${#cpp[@]} -gt 0 ]; then
  # One clang-format run per file, so that each name is printed whole even when runs overlap.
  mapfile -t bad_cpp < <(printf '%s\0' "${cpp[@]}" |
    xargs -0 -n 1 -P 4 sh -c '"$0" --style=file --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' \
      "$clang_format" | sort)
  differ+=("${bad_cpp[@]}")
fi
if [ ${#js[@]} -gt 0 ]; then
  # --list-different prints the files that differ and exits 1 when there are any, 2 on error.
  set +e
  out="$("$prettier" --list-different "${js[@]}")"
  rc=$?
  set -e
  [ $rc -le 1 ] || { echo "format check: prettier failed"; exit 1; }
  [ -z "$out" ] || mapfile -t -O "${#differ[@]}" differ <<<"$out"
fi

total=$((${#cpp[@]} + ${#js[@]}))
if [ ${#differ[@]} -eq 0 ]; then
  echo "format check: $total files follow the repository's formatting"
  exit 0
fi
echo "format check: ${#differ[@]} of $total files differ from the repository's formatting (make format rewrites them):"
printf '  %s\n' "${differ[@]}"
if [ "$mode" = "strict" ]; then
  exit 1
fi
echo "format check: not failing the build (VL_FORMAT_CHECK=$mode; set VL_FORMAT_CHECK=strict to fail)"
