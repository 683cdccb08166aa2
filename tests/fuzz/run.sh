#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang-16, ASan, UBSan) and runs each one for a
# bounded time from its seed corpus. Run by hand; CI does not. The Debian packages it needs
# (tests/fuzz/debian-packages.txt: clang-16, libclang-rt-16-dev, llvm-16) are installed when it
# runs as root and named otherwise.
#
#   tests/fuzz/run.sh                  # every target, 60 s each, 4 at a time
#   tests/fuzz/run.sh cron times       # some targets
#   FUZZ_SECONDS=300 FUZZ_PARALLEL=8 FUZZ_BUILD_JOBS=4 tests/fuzz/run.sh
#
# Corpora grow in build/fuzz/corpus/<target> (seeded from tests/fuzz/corpus/<target>), logs and
# crash inputs go to build/fuzz/logs. A target that fails to build is left out and the others
# still run. The summary gives one line per target (executions and coverage, or why it did not
# run); the script fails when any target failed to build or found something. Extra libFuzzer
# flags go in FUZZ_FLAGS.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$top"
seconds="${FUZZ_SECONDS:-60}"
parallel="${FUZZ_PARALLEL:-4}"
jobs="${FUZZ_BUILD_JOBS:-4}"

missing=()
while read -r pkg; do
  pkg="${pkg%%#*}"
  pkg="$(echo "$pkg" | tr -d '[:space:]')"
  [ -n "$pkg" ] || continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < tests/fuzz/debian-packages.txt
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Install them with:"
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}"
    exit 1
  fi
fi

export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
out=build/fuzz/logs
mkdir -p "$out"
if ! cmake --preset fuzz >"$out/configure.log" 2>&1; then
  cat "$out/configure.log"
  exit 1
fi
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*_fuzz.cpp; do
    n="$(basename "$f" _fuzz.cpp)"
    targets+=("$n")
  done
fi

for t in "${targets[@]}"; do
  [ -f "tests/fuzz/${t}_fuzz.cpp" ] || { echo "no fuzz target $t"; exit 1; }
done

# Every target that can be built is (ninja keeps going past a failure); after a failure each
# target is asked for again, and one that still fails did not build.
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
unbuilt=()
if ! cmake --build --preset fuzz --target "${build_targets[@]}" -j "$jobs" -- -k 0 \
  >"$out/build.log" 2>&1; then
  for t in "${targets[@]}"; do
    if ! ninja -C build/fuzz "fuzz_$t" >>"$out/build.log" 2>&1; then
      unbuilt+=("$t")
    fi
  done
  echo "These targets failed to build (see $out/build.log): ${unbuilt[*]:-(none of the fuzz targets: see the log)}"
  [ ${#unbuilt[@]} -gt 0 ] || exit 1
fi

bin=build/fuzz/fuzz
# Stacks with function names and lines (llvm-16's symbolizer).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi
run_one() {
  local t="$1"
  # Absolute paths: a target may change its working directory.
  local corpus="$top/build/fuzz/corpus/$t"
  mkdir -p "$corpus" "$out/$t"
  cp -n tests/fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  # One process per target; a crash, leak, sanitizer report, time-out or broken property ends it
  # with the input saved under logs/<target>.
  # The status goes to a file: the throttle below reaps finished jobs, which `wait` then no
  # longer knows.
  rm -f "$out/$t.status"
  local rc=0
  # shellcheck disable=SC2086
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$top/$out/$t/" ${FUZZ_FLAGS:-} "$corpus" \
    >"$out/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$out/$t.status"
}

built() {
  local u
  for u in "${unbuilt[@]+"${unbuilt[@]}"}"; do [ "$u" = "$1" ] && return 1; done
  [ -x "$bin/fuzz_$1" ]
}

status=0
[ ${#unbuilt[@]} -eq 0 ] || status=1
for t in "${targets[@]}"; do
  built "$t" || continue
  run_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
done
wait

printf '%-26s %12s %8s %8s %8s  %s\n' target executions exec/s cov ft result
for t in "${targets[@]}"; do
  if ! built "$t"; then
    printf '%-26s %12s %8s %8s %8s  %s\n' "$t" - - - - "BUILD FAILED (see $out/build.log)"
    continue
  fi
  log="$out/$t.log"
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)"
  rate="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | awk '{print $2}' | tail -1 || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)"
  result=clean
  if [ "$(cat "$out/$t.status" 2>/dev/null)" != 0 ]; then
    result="FOUND (see $log)"
    status=1
  fi
  printf '%-26s %12s %8s %8s %8s  %s\n' "$t" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "$result"
done
exit "$status"
