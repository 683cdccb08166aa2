#!/usr/bin/env bash
# The local compare and refs routes beside the git commands a user would run from the shell for
# the same answer, on a generated repository: head 5,000 commits ahead of base that between them
# touch 2,000 files, and 2,000 refs. The compare route is set beside `git log --oneline A..B`
# plus `git diff --stat A B`, the refs route beside `git for-each-ref`. The sides run
# interleaved; each prints the anchor's median, the panel's and their ratio (anchor time / panel
# time) on one line. Run by hand; see bench/README.md.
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
# base: 2,000 files; head: 5,000 commits, each changing one file, 2,000 files in all.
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
    i = n % 2000
    out.write("M 644 inline f%04d.txt\n" % i)
    data("line %d\n" % i + "".join("change %d\n" % k for k in range(i, n + 1, 2000)))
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
once() {  # command... -> nanoseconds of one run
  local t0
  t0=$(now); "$@" >/dev/null; echo $(($(now) - t0))
}

compare_route() {
  curl -fsS -X POST -H 'Content-Type: application/json' \
    -d '{"repo":"bench","base":"main","head":"head","mode":"three-dot"}' "$panel/api/git/compare"
}
refs_route() { curl -fsS "$panel/api/git/refs?repo=bench"; }
compare_shell() {
  git -C "$repo" log --oneline main..head
  git -C "$repo" diff --stat main head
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
load=$(machine_load)
row() {
  local name=$1 anchor=$2 p_list=() s_list=() p s
  for _ in $(seq 1 "$runs"); do
    p_list+=("$(once "$3")")
    s_list+=("$(once "$4")")
  done
  p=$(printf '%s\n' "${p_list[@]}" | median)
  s=$(printf '%s\n' "${s_list[@]}" | median)
  awk -v n="$name" -v an="$anchor" -v p="$p" -v s="$s" -v ld="$load" 'BEGIN {
    printf "%-22s anchor %-44s %8.1f ms | product %8.1f ms | ratio %.2f (%s)\n",
      n, an, s, p, s / p, ld }'
}
row "POST /api/git/compare" "git log --oneline A..B + git diff --stat A B" compare_route compare_shell
row "GET /api/git/refs" "git for-each-ref + symbolic-ref" refs_route refs_shell
