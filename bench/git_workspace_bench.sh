#!/usr/bin/env bash
# The workspace status route beside the same git commands from the shell, over 200 generated
# clones side by side: POST /api/git/workspace for all of them against what the route runs per
# clone (`git status --porcelain=v2 --branch -z`, then `git log -1`) in a shell loop and six
# clones at a time through xargs -P6. The sides run interleaved; each comparison prints the
# anchor's median, the panel's and their ratio (anchor time / panel time) on one line. Run by
# hand; see bench/README.md.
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
once() {  # command... -> nanoseconds of one run
  local t0
  t0=$(now); "$@" >/dev/null; echo $(($(now) - t0))
}

route() {
  curl -fsS -X POST -H 'Content-Type: application/json' -d '{"repos":[]}' "$panel/api/git/workspace"
}
one() {
  git -C "$1" --no-optional-locks -c core.fsmonitor=false status --porcelain=v2 --branch -z
  git -C "$1" log -1 '--format=%cI%x00%an%x00%s'
}
export -f one
loop() { for d in "$work"/clones/*; do one "$d"; done; }
parallel() { printf '%s\n' "$work"/clones/* | xargs -P6 -I{} bash -c 'one "$1"' _ {}; }

rows=$(route | python3 -c 'import json,sys; r=json.load(sys.stdin)["results"]; print(len(r), sum(1 for v in r.values() if "error" in v))')
echo "panel: $bin"
echo "clones: $rows (rows, rows with an error); $runs runs each, median"
p_list=() l_list=() x_list=()
for _ in $(seq 1 "$runs"); do
  p_list+=("$(once route)")
  l_list+=("$(once loop)")
  x_list+=("$(once parallel)")
done
p=$(printf '%s\n' "${p_list[@]}" | median)
l=$(printf '%s\n' "${l_list[@]}" | median)
x=$(printf '%s\n' "${x_list[@]}" | median)
load=$(machine_load)
for a in "loop $l" "xargs -P6 $x"; do
  awk -v n="${a% *}" -v a="${a##* }" -v p="$p" -v c="$clones" -v ld="$load" 'BEGIN {
    printf "workspace status of %d clones  anchor git status + log -1, %-9s %8.1f ms | product POST /api/git/workspace %8.1f ms | ratio %.2f (%s)\n",
      c, n, a, p, a / p, ld }'
done
