#!/usr/bin/env bash
# Runs cmake/check_lazy_lists.sh on small trees made here, over the installed libfyaml and
# FreeTDS: a call of a listed function passes, a call or an address of one the list lacks fails
# and names the file and the function, and the same name in a comment, a message, as a variable
# or as a macro of the library's header passes.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

# tree NAME SOURCE-LINE...: a tree whose src/a.cpp holds the lines.
tree() {
  local t="$tmp/$1"
  shift
  mkdir -p "$t/cmake/lazy" "$t/src"
  printf '%s\n' 'vl_lazy(fyaml libfyaml.so.0 "the YAML library" PkgConfig::FYAML)' \
    'vl_lazy(sybdb libsybdb.so.5 "FreeTDS")' >"$t/CMakeLists.txt"
  printf '%s\n' '# listed' 'fy_parser_create' >"$t/cmake/lazy/fyaml.txt"
  printf '%s\n' 'tdsdbopen' >"$t/cmake/lazy/sybdb.txt"
  printf '%s\n' "$@" >"$t/src/a.cpp"
  echo "$t"
}

# expect NAME RC PATTERN SOURCE-LINE...
expect() {
  local name="$1" want="$2" pattern="$3"
  shift 3
  local t out rc
  t="$(tree "$name" "$@")"
  out="$("$here/check_lazy_lists.sh" "$t" 2>&1)"
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: exit $rc (want $want), output:"
    sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

expect listed 0 'every function' '#include <libfyaml.h>' 'void f() { fy_parser_create(nullptr); }'
expect unlisted_call 1 'src/a.cpp: fy_parser_destroy is not in cmake/lazy/fyaml.txt' \
  '#include <libfyaml.h>' 'void f() { fy_parser_destroy (fy_parser_create(nullptr)); }'
expect unlisted_address 1 'src/a.cpp: fy_parser_destroy is not in cmake/lazy/fyaml.txt' \
  '#include <libfyaml.h>' 'auto* g = &fy_parser_destroy;'
expect words_only 0 'every function' \
  '// fy_parser_destroy(p) frees it' '/* fy_parser_destroy( */' \
  'const char* m = "fy_parser_destroy(";' 'int fy_parser_destroy_count = 0;'
expect variable 0 'every function' 'void f(const char* dbname) { (void)dbname; }'
expect member 0 'every function' 'template <class S> void f(S s, S* p) { s.dbname(); p->dbname(); }'
expect macro 0 'every function' '#include <sybdb.h>' 'void f() { dbopen(0, "x"); }'

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
