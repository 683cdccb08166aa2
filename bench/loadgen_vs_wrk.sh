#!/usr/bin/env bash
# The native load engine beside wrk on the same loopback target: Debian's nginx-light answering
# "return 200" (tests/services/nginx.sh), pinned to its own cores with taskset, and the load side
# pinned to the others. For C = 64, 256 and 1000 connections/users and D seconds each, prints
# rate and p50/p90/p99 of both with the ratios (goal: the engine at 0.9x wrk's rate or better,
# percentiles within 10 %). With jmeter on PATH (or BENCH_JMETER=install, which installs Debian's)
# the same with a generated plan in non-GUI mode. Run by hand; never part of CI.
#
#   bench/loadgen_vs_wrk.sh            # D=10, T=4
#   D=5 T=2 CONNS="64 256" bench/loadgen_vs_wrk.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
D="${D:-10}"
T="${T:-4}"
CONNS="${CONNS:-64 256 1000}"
build="$root/build/loadgen-bench"
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" --target loadgen_run >/dev/null ||
  cmake --build "$build" -j "${BENCH_JOBS:-4}" --target loadgen_run
runner="$build/src/loadgen/loadgen_run"

work="$(mktemp -d)"
trap '"$root/tests/services/nginx.sh" stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
ncpu="$(nproc)"
half=$((ncpu / 2))
server_cpus="0-$((half - 1))"
load_cpus="$half-$((ncpu - 1))"
read -r http _ <<<"$(taskset -c "$server_cpus" "$root/tests/services/nginx.sh" start "$work/nginx")"
url="http://127.0.0.1:$http/200"
echo "target $url (nginx on cpus $server_cpus, load on cpus $load_cpus), ${D}s each, $T threads"

# wrk's "Latency Distribution" lines give 50/90/99 in us, ms or s.
to_ms() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0;
    else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}

printf '%6s %12s %12s %7s %9s %9s %9s %9s %9s %9s\n' C wrk_rps engine_rps ratio \
  wrk_p50 eng_p50 wrk_p90 eng_p90 wrk_p99 eng_p99
for c in $CONNS; do
  w="$(taskset -c "$load_cpus" wrk -t "$T" -c "$c" -d "${D}s" --latency "$url")"
  w_rps="$(awk '/Requests\/sec/ { print $2 }' <<<"$w")"
  w50="$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$w")")"
  w90="$(to_ms "$(awk '$1 == "90%" { print $2 }' <<<"$w")")"
  w99="$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$w")")"
  e="$(taskset -c "$load_cpus" "$runner" "$url" "$c" "$D" "$T" "$work/run-$c")"
  e_rps="$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$e")"
  e50="$(sed -E 's/.*p50=([0-9.]+).*/\1/' <<<"$e")"
  e90="$(sed -E 's/.*p90=([0-9.]+).*/\1/' <<<"$e")"
  e99="$(sed -E 's/.*p99=([0-9.]+).*/\1/' <<<"$e")"
  ratio="$(awk -v a="$e_rps" -v b="$w_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  printf '%6s %12s %12s %7s %9s %9s %9s %9s %9s %9s\n' "$c" "$w_rps" "$e_rps" "$ratio" \
    "$w50" "$e50" "$w90" "$e90" "$w99" "$e99"
  echo "       engine: $e"
done

echo "peak RSS at 2000 users:"
taskset -c "$load_cpus" "$runner" "$url" 2000 "$D" "$T" "$work/run-2000" | sed 's/^/       /'

if [ "${BENCH_JMETER:-}" = install ] && ! command -v jmeter >/dev/null; then
  flock /tmp/apt.lock apt-get install -y --no-install-recommends jmeter >/dev/null
fi
if command -v jmeter >/dev/null; then
  jmeter --version 2>/dev/null | head -n 3 || true
  c="${JMETER_USERS:-64}"
  plan="$work/plan.jmx"
  cat >"$plan" <<JMX
<?xml version="1.0" encoding="UTF-8"?>
<jmeterTestPlan version="1.2" properties="2.8">
  <hashTree>
    <TestPlan guiclass="TestPlanGui" testclass="TestPlan" testname="bench"/>
    <hashTree>
      <ThreadGroup guiclass="ThreadGroupGui" testclass="ThreadGroup" testname="users">
        <stringProp name="ThreadGroup.num_threads">$c</stringProp>
        <stringProp name="ThreadGroup.ramp_time">0</stringProp>
        <boolProp name="ThreadGroup.scheduler">true</boolProp>
        <stringProp name="ThreadGroup.duration">$D</stringProp>
        <elementProp name="ThreadGroup.main_controller" elementType="LoopController">
          <boolProp name="LoopController.continue_forever">false</boolProp>
          <intProp name="LoopController.loops">-1</intProp>
        </elementProp>
      </ThreadGroup>
      <hashTree>
        <HTTPSamplerProxy guiclass="HttpTestSampleGui" testclass="HTTPSamplerProxy" testname="get">
          <stringProp name="HTTPSampler.domain">127.0.0.1</stringProp>
          <stringProp name="HTTPSampler.port">$http</stringProp>
          <stringProp name="HTTPSampler.path">/200</stringProp>
          <stringProp name="HTTPSampler.method">GET</stringProp>
          <boolProp name="HTTPSampler.use_keepalive">true</boolProp>
        </HTTPSamplerProxy>
        <hashTree/>
      </hashTree>
    </hashTree>
  </hashTree>
</jmeterTestPlan>
JMX
  taskset -c "$load_cpus" jmeter -n -t "$plan" -l "$work/jmeter.jtl" >"$work/jmeter.log" 2>&1 || true
  j_n="$(($(wc -l <"$work/jmeter.jtl") - 1))"
  j_rps="$(awk -v n="$j_n" -v d="$D" 'BEGIN { printf "%.1f", n / d }')"
  e="$(taskset -c "$load_cpus" "$runner" "$url" "$c" "$D" "$T" "$work/run-jm")"
  e_rps="$(sed -E 's/.*rate=([0-9.]+).*/\1/' <<<"$e")"
  echo "jmeter ($c users): $j_rps req/s; engine: $e_rps req/s; ratio $(awk -v a="$e_rps" -v b="$j_rps" \
    'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') (goal: 5 or more)"
fi
