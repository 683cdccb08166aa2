#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer (the tsan preset: -O1 -g, no other sanitizer) and runs
# the unit and process tests under it. Run by hand; CI does not.
#
#   bench/tsan.sh                 # build with 4 jobs, run the tests 4 at a time
#   bench/tsan.sh -R Process      # extra arguments go to ctest
#   TSAN_BUILD_JOBS=8 TSAN_TEST_JOBS=8 bench/tsan.sh
#
# Any report fails the test that made it (halt_on_error), with both stacks in its output.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "${TSAN_BUILD_JOBS:-4}"
# ThreadSanitizer needs a fixed address layout on kernels with high ASLR entropy.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --preset tsan -j "${TSAN_TEST_JOBS:-4}" "$@"
