#!/usr/bin/env bash
# The API client's runner against plain curl: a collection of requests sent through the panel's
# POST /api/http/request (driven by curl, with an assertion on each) and the same requests sent
# by curl straight to nginx, one after another and 8 at once. Run by hand on an otherwise idle
# machine; see bench/README.md.
#
#   bench/apiclient_run_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_REQUESTS (10000), BENCH_PARALLEL (8).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
requests=${BENCH_REQUESTS:-10000}
parallel=${BENCH_PARALLEL:-8}

# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x /usr/sbin/nginx ]] || { echo "missing nginx (apt-get install nginx-light)" >&2; exit 1; }
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

read -r nginx_port _ _ < <("$root/tests/services/nginx.sh" start "$work/nginx")
extra_cleanup+=("'$root/tests/services/nginx.sh' stop '$work/nginx'")
start_panel

# The collection: the same few requests over and over, as a run of a saved collection would.
paths=(/200 /204 /404 /redirect /)
python3 - "$requests" "$nginx_port" "$panel" "$work" "${paths[@]}" <<'PY'
import json, sys
n, port, panel, work, *paths = sys.argv[1:]
n = int(n)
with open(f"{work}/via-panel.cfg", "w") as via, open(f"{work}/direct.cfg", "w") as direct:
    for i in range(n):
        path = paths[i % len(paths)]
        url = f"http://127.0.0.1:{port}{path}"
        want = {"/204": 204, "/404": 404}.get(path, 200)
        req = {"method": "GET", "url": url, "followRedirects": True,
               "asserts": [{"expr": "res.status", "rule": f"eq {want}"}]}
        via.write(f'url = "{panel}/api/http/request"\n')
        via.write('header = "Content-Type: application/json"\n')
        via.write("data = " + json.dumps(json.dumps(req)) + "\n")
        sep = "next\n" if i + 1 < n else ""
        via.write('output = "/dev/null"\n' + sep)
        direct.write(f'url = "{url}"\nlocation\noutput = "/dev/null"\n' + sep)
PY

# One request through the panel first: the answer must carry a passed assertion.
sample=$(curl -fsS -H 'Content-Type: application/json' \
  -d "{\"url\":\"http://127.0.0.1:$nginx_port/200\",\"asserts\":[{\"expr\":\"res.status\",\"rule\":\"eq 200\"}]}" \
  "$panel/api/http/request")
grep -q '"passed":true' <<<"$sample" || { echo "the panel's answer has no passed assertion: $sample" >&2; exit 1; }

run() { # run <label> <config> [curl options...]
  local label=$1 cfg=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  curl -sS --no-progress-meter -K "$cfg" "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.3f}')"
}

echo "$requests requests, $(nproc) cores; panel $bin"
via_seq=$(run "through the panel" "$work/via-panel.cfg")
direct_seq=$(run "curl straight" "$work/direct.cfg")
via_par=$(run "through the panel" "$work/via-panel.cfg" --parallel --parallel-max "$parallel")
direct_par=$(run "curl straight" "$work/direct.cfg" --parallel --parallel-max "$parallel")
python3 - "$requests" "$via_seq" "$direct_seq" "$via_par" "$direct_par" "$parallel" <<'PY'
import sys
n = int(sys.argv[1]); vs, ds, vp, dp = map(float, sys.argv[2:6]); p = sys.argv[6]
print(f"{'':24}{'panel (s)':>12}{'curl (s)':>12}{'panel req/s':>14}{'curl req/s':>12}{'ratio':>8}")
for label, v, d in (("one after another", vs, ds), (f"{p} at once", vp, dp)):
    print(f"{label:24}{v:12.3f}{d:12.3f}{n / v:14.0f}{n / d:12.0f}{v / d:8.2f}")
PY
echo "panel: $(panel_threads) threads, $(panel_rss_mb) MiB resident at the end"
