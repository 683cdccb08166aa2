#!/usr/bin/env bash
# The API client's file-collection tree against the shell: GET /api/apiclient/files/tree of a
# collection of 5,000 .bru requests in a git clone, side by side with `git status
# --porcelain=v2` of the same folder and reading the same files with `cat`. The tree does both
# (and parses every file), so its time over their sum is the cost of the panel's own work. Run
# by hand on an otherwise idle machine; see bench/README.md.
#
#   bench/apifiles_tree_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_FILES (5000), BENCH_RUNS (10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
files=${BENCH_FILES:-5000}
runs=${BENCH_RUNS:-10}

# shellcheck source=bench/panel_lib.sh
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need git "apt-get install git"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
clone=$work/clone
git init -q -b main "$clone"
mkdir -p "$clone/api"
printf '{"name":"Bench","version":"1"}\n' >"$clone/api/bruno.json"
python3 - "$clone/api" "$files" <<'PY'
import os, sys
base, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(base, f"group{i % 50:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"request {i}.bru"), "w") as f:
        f.write(f"meta {{\n  name: Request {i}\n  type: http\n  seq: {i}\n}}\n\n"
                f"get {{\n  url: https://api.example.test/items/{i}\n  body: none\n  auth: none\n}}\n\n"
                "headers {\n  Accept: application/json\n}\n")
PY
git -C "$clone" add -A && git -C "$clone" commit -qm collection
# A tenth of the files changed, so the status has something to report.
find "$clone/api" -name 'request *0.bru' -exec sh -c 'printf "\n" >> "$1"' _ {} \;

start_panel
mkdir -p "$work/data/config"
printf '[{"id":"bench","name":"Bench","path":"%s"}]' "$clone" >"$work/data/config/git-repos.json"
curl -fsS -H 'Content-Type: application/json' -d '{"repo":"bench","dir":"api"}' \
  "$panel/api/apiclient/files" >/dev/null
count=$(curl -fsS "$panel/api/apiclient/files/tree?id=bench" |
  python3 -c 'import json,sys; t=json.load(sys.stdin); print(len(t["requests"]), len(t["changes"]))')
echo "tree: $count (requests, changed files); $(nproc) cores; panel $bin"

time_runs() { # time_runs <command...>: the mean seconds of $runs runs
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
total = 0.0
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    total += time.perf_counter() - start
print(f"{total / runs:.4f}")
PY
}

tree=$(time_runs curl -fsS -o /dev/null "$panel/api/apiclient/files/tree?id=bench")
status=$(time_runs git -C "$clone" --no-optional-locks status --porcelain=v2 --branch -z -- api)
cat_all=$(time_runs sh -c "find '$clone/api' -name '*.bru' -print0 | xargs -0 cat")
python3 - "$tree" "$status" "$cat_all" <<'PY'
import sys
tree, status, cat = map(float, sys.argv[1:])
print(f"{'GET files/tree':28}{tree * 1000:10.1f} ms")
print(f"{'git status --porcelain=v2':28}{status * 1000:10.1f} ms")
print(f"{'find | xargs cat':28}{cat * 1000:10.1f} ms")
print(f"{'tree / (status + cat)':28}{tree / (status + cat):10.2f}")
PY
echo "panel: $(panel_threads) threads, $(panel_rss_mb) MiB resident at the end"
