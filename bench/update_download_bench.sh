#!/usr/bin/env bash
# A 1 GiB release executable served over HTTPS on loopback (a test CA made here), fetched the way
# the updater fetches it (one pass that writes the file, hashes it and counts its bytes, then
# checks size and SHA-256) beside what a person would run instead: `curl -o` followed by
# `sha256sum`. Runs interleaved; prints the median time, MB/s and peak memory of each and the
# ratio updater / tools on one line. Run by hand; never part of CI.
#   bench/update_download_bench.sh [runs] [MiB]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-${BENCH_RUNS:-3}}"
mib="${2:-${BENCH_MIB:-1024}}"
build="${BENCH_BUILD:-$root/build/release}"
for tool in curl sha256sum openssl; do
  command -v "$tool" >/dev/null || { echo "update_download_bench.sh: $tool not found" >&2; exit 1; }
done
(cd "$root" && cmake --preset release -DVL_BUILD_BENCH=ON >/dev/null)
cmake --build "$build" --target update_download_bench -j "${BENCH_JOBS:-3}" >/dev/null ||
  cmake --build "$build" --target update_download_bench -j "${BENCH_JOBS:-3}"
bench="$build/src/updates/update_download_bench"

tmp="$(mktemp -d /tmp/vl-update-bench.XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(
  cd "$tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -subj /CN=velmora-bench-ca -days 1 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=keyCertSign,cRLSign
  echo "subjectAltName=IP:127.0.0.1" >ext.cnf
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key \
    -out srv.csr -subj /CN=127.0.0.1
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 \
    -extfile ext.cnf
) >/dev/null 2>&1
export SSL_CERT_FILE="$tmp/ca.pem"

artifact="$tmp/artifact"
head -c "$((mib * 1048576))" /dev/urandom >"$artifact"
size="$(stat -c %s "$artifact")"
sha="$(sha256sum "$artifact" | cut -c1-64)"

"$bench" serve "$artifact" "$tmp/srv.pem" "$tmp/srv.key" >"$tmp/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
url="https://127.0.0.1:$(cat "$tmp/port")/artifact"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$tmp/ours" >"$tmp/tools" >"$tmp/rss" >"$tmp/tools_rss"
for _ in $(seq "$runs"); do
  read -r secs rss < <("$bench" get "$url" "$sha" "$size" "$tmp/dl")
  echo "$secs" >>"$tmp/ours"
  echo "$rss" >>"$tmp/rss"
  rm -rf "$tmp/dl"

  t0="$(now)"
  /usr/bin/env time -f %M -o "$tmp/curl_rss" curl -sS --fail --cacert "$tmp/ca.pem" -o "$tmp/curl.out" "$url" 2>/dev/null ||
    curl -sS --fail --cacert "$tmp/ca.pem" -o "$tmp/curl.out" "$url"
  got="$(sha256sum "$tmp/curl.out" | cut -c1-64)"
  t1="$(now)"
  [ "$got" = "$sha" ] || { echo "update_download_bench.sh: curl's copy does not match" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$tmp/tools"
  [ -s "$tmp/curl_rss" ] && cat "$tmp/curl_rss" >>"$tmp/tools_rss"
  rm -f "$tmp/curl.out" "$tmp/curl_rss"
done

ours="$(median <"$tmp/ours")"
tools="$(median <"$tmp/tools")"
rss="$(sort -n "$tmp/rss" | tail -1)"
tools_rss="$( [ -s "$tmp/tools_rss" ] && sort -n "$tmp/tools_rss" | tail -1 || echo "?")"
awk -v m="$mib" -v o="$ours" -v t="$tools" -v r="$rss" -v tr="$tools_rss" -v n="$runs" 'BEGIN {
  printf "update download of %d MiB over loopback HTTPS (median of %d): updater %.2fs (%.0f MB/s, peak RSS %.0f MiB) | curl -o + sha256sum %.2fs (%.0f MB/s, curl peak RSS %s MiB) | ratio updater/tools %.2f\n",
    m, n, o, m * 1.048576 / o, r / 1024, t, m * 1.048576 / t, (tr == "?" ? "?" : sprintf("%.0f", tr / 1024)), o / t
}'
