#!/usr/bin/env bash
# The local compare and refs routes beside the same git commands run from the shell, on a
# generated repository: head 5,000 commits ahead of base, 2,000 changed files, 2,000 refs. Run by
# hand; see bench/README.md.
#
#   bench/git_compare_bench.sh [path/to/velmora]
#
# Knobs (environment): BENCH_RUNS (10) timed calls of each side.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
runs=${BENCH_RUNS:-10}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need git "apt-get install git"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

repo=$work/repo
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git init -q -b main "$repo"
# base: 2,000 files; head: 5,000 commits, the last of which changes every file.
python3 - "$repo" <<'PY' | git -C "$repo" fast-import --quiet
import sys
out = sys.stdout
def data(s):
    b = s.encode()
    out.write("data %d\n" % len(b)); out.write(s); out.write("\n")
out.write("commit refs/heads/main\nmark :1\ncommitter Bench <b@e> 1767323045 +0000\n")
data("base")
for i in range(2000):
    out.write("M 644 inline f%04d.txt\n" % i); data("line %d\n" % i)
for n in range(5000):
    out.write("commit refs/heads/head\ncommitter Bench <b@e> %d +0000\n" % (1767323046 + n))
    data("change %d" % n)
    if n == 0:
        out.write("from :1\n")
    if n == 4999:
        for i in range(2000):
            out.write("M 644 inline f%04d.txt\n" % i); data("line %d\nchanged\n" % i)
    out.write("\n")
PY
git -C "$repo" checkout -q main
for i in $(seq 1 2000); do echo "create refs/tags/t$i refs/heads/head~$((i % 4000))"; done |
  git -C "$repo" update-ref --stdin

start_panel
mkdir -p "$work/data/config"
printf '[{"id":"bench","name":"Bench","path":"%s"}]\n' "$repo" >"$work/data/config/git-repos.json"

now() { date +%s%N; }
# Median of the timed runs, in milliseconds.
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1e6}'; }
time_runs() {
  local i t0
  for i in $(seq 1 "$runs"); do
    t0=$(now); "$@" >/dev/null; echo $(($(now) - t0))
  done | median
}

compare_route() {
  curl -fsS -X POST -H 'Content-Type: application/json' \
    -d '{"repo":"bench","base":"main","head":"head","mode":"three-dot"}' "$panel/api/git/compare"
}
refs_route() { curl -fsS "$panel/api/git/refs?repo=bench"; }
compare_shell() {
  local g=(git -C "$repo" -c core.quotepath=off -c color.ui=false) b h
  b=$("${g[@]}" rev-parse --verify --quiet --end-of-options 'main^{commit}')
  h=$("${g[@]}" rev-parse --verify --quiet --end-of-options 'head^{commit}')
  "${g[@]}" merge-base "$b" "$h"
  "${g[@]}" rev-list --left-right --count "$b...$h"
  "${g[@]}" log --no-color --max-count=251 '--format=%H%x00%h%x00%an%x00%aI%x00%s' "$b..$h"
  "${g[@]}" diff --no-color --no-ext-diff --no-textconv -M -z --name-status "$b...$h"
  "${g[@]}" diff --no-color --no-ext-diff --no-textconv -M -z --numstat "$b...$h"
}
refs_shell() {
  git -C "$repo" for-each-ref --sort=-committerdate --count=2000 \
    '--format=%(refname)%00%(objectname:short)%00%(committerdate:iso-strict)%00%(subject)' \
    refs/heads refs/remotes refs/tags
  git -C "$repo" symbolic-ref --quiet --short HEAD
}

files=$(compare_route | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d["files"]), d["ahead"], d["truncated"])')
echo "panel: $bin"
echo "repository: $files (files listed, ahead, truncated); $runs runs each, median"
printf '%-22s %10s %10s %8s\n' what "panel ms" "shell ms" ratio
row() {
  local name=$1 p s
  p=$(time_runs "$2"); s=$(time_runs "$3")
  printf '%-22s %10s %10s %8s\n' "$name" "$p" "$s" "$(awk -v p="$p" -v s="$s" 'BEGIN {printf "%.2f", p / s}')"
}
row "POST /api/git/compare" compare_route compare_shell
row "GET /api/git/refs" refs_route refs_shell
