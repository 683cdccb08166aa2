#!/usr/bin/env bash
# A streamed custom action run printing 8 MiB over a local sshd, read as NDJSON from the panel's
# HTTP server, beside OpenSSH's ssh running the same command; prints both times and their
# ratio. Run by hand, as root (the local sshd logs in a test user); never part of CI.
#   bench/streamed_run_bench.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/ssh-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target streamed_run_bench >/dev/null || cmake --build "$build" --target streamed_run_bench
exec "$build/src/api/modules/custom_actions/streamed_run_bench" "${1:-5}"
