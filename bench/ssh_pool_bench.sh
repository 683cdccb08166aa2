#!/usr/bin/env bash
# 200 sequential `true` commands through the SSH pool against a local sshd, side by side with
# OpenSSH's client over a ControlMaster connection; prints both times and their ratio.
# Run by hand, as root (the local sshd logs in a test user); never part of CI.
#   bench/ssh_pool_bench.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/ssh-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target ssh_pool_bench >/dev/null || cmake --build "$build" --target ssh_pool_bench
exec "$build/src/ssh/ssh_pool_bench" "${1:-200}"
