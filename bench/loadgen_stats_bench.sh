#!/usr/bin/env bash
# The load engine's statistics benchmark (bench/loadgen_stats_bench.cpp) in a Release build of
# its own. Run by hand; never part of CI. Arguments go to Google Benchmark.
#   bench/loadgen_stats_bench.sh [--benchmark_filter=Add]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/loadgen-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target loadgen_stats_bench >/dev/null ||
  cmake --build "$build" -j "${BENCH_JOBS:-4}" --target loadgen_stats_bench
exec "$build/src/loadgen/loadgen_stats_bench" "$@"
