#!/usr/bin/env bash
# Runs cmake/check_layers.sh on small trees made here: each tree that keeps to the order passes,
# and each deliberate upward include fails, naming the file and line. The web tree's imports are
# checked by tests/e2e/web_layers.test.mjs.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
passed=0

put() {  # put FILE LINE...: writes the lines to FILE under the fixture tree
  local f="$tmp/$1"
  shift
  mkdir -p "$(dirname "$f")"
  printf '%s\n' "$@" >"$f"
}

# expect NAME RC PATTERN COMMAND...: COMMAND exits RC and prints a line matching PATTERN.
expect() {
  local name="$1" want="$2" pattern="$3"
  shift 3
  local out rc
  out="$("$@" 2>&1)"
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: exit $rc (want $want), output:"
    sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passed=$((passed + 1))
  fi
}

# --- C++ folders -----------------------------------------------------------------------------
src="$tmp/src"
put src/CMakeLists.txt 'set(VL_FOLDERS' '  base' '  base/testing' '  store' '  api' '  api/shell' ')' \
  'foreach(folder IN LISTS VL_FOLDERS)' 'endforeach()'
put src/base/strings.h '#pragma once' '#include <string>'
put src/base/testing/temp_dir.h '#pragma once' '#include "base/strings.h"'
put src/base/strings_test.cpp '#include "base/strings.h"' '#include "base/testing/temp_dir.h"'
put src/store/store.h '#pragma once' '#include "base/strings.h"' '#include "generated/version.h"'
put src/store/store.cpp '#include "store/store.h"'
put src/api/routes.cpp '#include "api/routes.h"' '#include "store/store.h"'
put src/api/shell/signin.cpp '#include "api/routes.h"' '#include "base/strings.h"'
expect "layers: a tree in order passes" 0 "every include follows" "$here/check_layers.sh" "$src"

# An upward include in a lower folder's source.
put src/store/store.cpp '#include "store/store.h"' '' '#include "api/routes.h"'
expect "layers: store including api fails" 1 \
  "^store/store.cpp:3: .*api/routes.h of api, which .* lists after store$" \
  "$here/check_layers.sh" "$src"
put src/store/store.cpp '#include "store/store.h"'

# The longest listed folder owns a path: api/shell sits above api.
put src/api/routes.h '#pragma once' '#include "api/shell/signin.h"'
expect "layers: a folder including its own sub-folder listed later fails" 1 \
  "^api/routes.h:2: .*api/shell/signin.h of api/shell" "$here/check_layers.sh" "$src"
rm "$src/api/routes.h"

# Only tests may use base/testing from below it.
put src/base/strings.cpp '#include "base/strings.h"' '#include "base/testing/temp_dir.h"'
expect "layers: a library file of base using base/testing fails" 1 \
  "^base/strings.cpp:2: " "$here/check_layers.sh" "$src"
rm "$src/base/strings.cpp"

# Reordering the list is what decides: with store above api, api may no longer include it.
sed -i 's/^  store$/  __store/; s/^  api\/shell$/  api\/shell\n  store/; /__store/d' "$src/CMakeLists.txt"
expect "layers: the order is read from CMakeLists.txt" 1 \
  "^api/routes.cpp:2: .*store/store.h of store" "$here/check_layers.sh" "$src"
# The tree's own order: the database client sits below the route modules and the workspace layer,
# so neither may be included from any of its folders.
real="$tmp/real"
mkdir -p "$real"
cp "$here/../src/CMakeLists.txt" "$real/CMakeLists.txt"
for folder in dbclient/adapter dbclient/config dbclient/factory dbclient/webui; do
  put "real/$folder/probe.cpp" '#include "api/modules/services/forwards/portforwards.h"' \
    '#include "saas/dbclients.h"' '#include "api/core/gate/reply.h"'
  expect "layers: $folder including a route module fails" 1 \
    "^$folder/probe.cpp:1: .*of api/modules/services/forwards" "$here/check_layers.sh" "$real"
  expect "layers: $folder including the workspace layer fails" 1 \
    "^$folder/probe.cpp:2: .*of saas" "$here/check_layers.sh" "$real"
  rm -r "$real/${folder%%/*}"
done
put real/dbclient/webui/probe.cpp '#include "api/core/gate/reply.h"'
expect "layers: the database client may use the gate helpers" 0 "every include follows" \
  "$here/check_layers.sh" "$real"

expect "layers: a missing CMakeLists.txt is an error" 2 "missing" "$here/check_layers.sh" "$tmp/none"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
