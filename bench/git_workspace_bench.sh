#!/usr/bin/env bash
# The workspace status route beside the same git command from the shell, over 200 generated
# clones side by side: POST /api/git/workspace for all of them against
# `git status --porcelain=v2 --branch` run in a shell loop and six at a time through xargs -P6.
# Run by hand; see bench/README.md.
#
#   bench/git_workspace_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_CLONES (200) clones, BENCH_RUNS (5) timed calls of each side.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
clones=${BENCH_CLONES:-200}
runs=${BENCH_RUNS:-5}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need git "apt-get install git"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=b@e GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=b@e
# One small remote, cloned side by side; each clone gets a change and an untracked file.
git init -q --bare -b main "$work/remote.git"
git clone -q "$work/remote.git" "$work/seed" 2>/dev/null
(cd "$work/seed" && for i in $(seq 1 50); do echo "$i" >"f$i"; done && git add . &&
  git commit -qm seed && git push -q origin main)
mkdir -p "$work/clones"
for i in $(seq 1 "$clones"); do
  git clone -q "$work/remote.git" "$work/clones/c$i"
  echo changed >>"$work/clones/c$i/f1"
  echo new >"$work/clones/c$i/new"
done

start_panel
mkdir -p "$work/data/config"
python3 - "$work" "$clones" >"$work/data/config/git-repos.json" <<'PY'
import json, sys
work, n = sys.argv[1], int(sys.argv[2])
print(json.dumps([{"id": f"c{i}", "name": f"C{i}", "path": f"{work}/clones/c{i}"}
                  for i in range(1, n + 1)]))
PY

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1e6}'; }
time_runs() {
  local i t0
  for i in $(seq 1 "$runs"); do
    t0=$(now); "$@" >/dev/null; echo $(($(now) - t0))
  done | median
}

route() {
  curl -fsS -X POST -H 'Content-Type: application/json' -d '{"repos":[]}' "$panel/api/git/workspace"
}
one() { git -C "$1" status --porcelain=v2 --branch; }
export -f one
loop() { for d in "$work"/clones/*; do one "$d"; done; }
parallel() { printf '%s\n' "$work"/clones/* | xargs -P6 -I{} bash -c 'one "$1"' _ {}; }

rows=$(route | python3 -c 'import json,sys; r=json.load(sys.stdin)["results"]; print(len(r), sum(1 for v in r.values() if "error" in v))')
echo "panel: $bin"
echo "clones: $rows (rows, rows with an error); $runs runs each, median"
p=$(time_runs route)
l=$(time_runs loop)
x=$(time_runs parallel)
printf '%-34s %10s\n' what ms
printf '%-34s %10s\n' "POST /api/git/workspace" "$p"
printf '%-34s %10s\n' "git status, shell loop" "$l"
printf '%-34s %10s\n' "git status, xargs -P6" "$x"
awk -v p="$p" -v l="$l" -v x="$x" 'BEGIN {printf "ratio panel/loop %.2f, panel/xargs %.2f\n", p / l, p / x}'
