#!/usr/bin/env bash
# Memory timelines (bench/memwatch_bench.cpp) in a Release build of its own: a recording of 200
# series for one hour at 1 s through a scripted sampler (reset live read of 900 points, summary,
# resident size beside the raw float32 size), then this machine's sampler per tick, beside
# `ps -eo pid,rss,args` and `pidstat -r 1 1` over the same processes, with the ratio. Run by
# hand on an otherwise idle machine; never part of CI.
#   bench/memwatch_bench.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/memwatch-bench"
rounds="${1:-20}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target memwatch_bench >/dev/null ||
  cmake --build "$build" -j "${BENCH_JOBS:-4}" --target memwatch_bench

out=$("$build/src/api/modules/memory/memwatch_bench" "$rounds")
echo "$out"
sampler_ms=$(sed -n 's/^this machine.s sampler: \([0-9.]*\) ms per tick.*/\1/p' <<<"$out")

# The same processes as the operator's tools read them.
start=$(date +%s%N)
for _ in $(seq 1 "$rounds"); do ps -eo pid,rss,args >/dev/null; done
ps_ms=$(( ($(date +%s%N) - start) / rounds / 1000000 ))
echo "ps -eo pid,rss,args: ${ps_ms} ms per run"
python3 -c "print(f'ratio sampler/ps: {float(\"$sampler_ms\") / max(float(\"$ps_ms\"), 0.001):.2f}')"
if command -v pidstat >/dev/null; then
  # pidstat samples for one second; its own cost is the time beyond that second.
  start=$(date +%s%N)
  pidstat -r 1 1 >/dev/null
  pid_ms=$(( ($(date +%s%N) - start) / 1000000 - 1000 ))
  echo "pidstat -r 1 1: ${pid_ms} ms beyond its 1 s interval"
  python3 -c "print(f'ratio sampler/pidstat: {float(\"$sampler_ms\") / max(float(\"$pid_ms\"), 0.001):.2f}')"
else
  echo "pidstat is missing (apt-get install sysstat); its column is left out"
fi
