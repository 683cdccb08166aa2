#!/usr/bin/env bash
# The local compare and refs routes beside the git commands a user would run from the shell for
# the same answer, on a generated repository: head 5,000 commits ahead of base that between them
# touch 2,000 files, and 2,000 refs. The compare route is set beside `git log --oneline A..B`
# plus `git diff --stat A B`, the refs route beside `git for-each-ref`. The sides run
# interleaved; each route prints two lines: the wall time (anchor's median, the panel's, their
# ratio anchor / panel and the spread of the per-round ratios), then the mean CPU of a call (the
# panel with the git processes it ran, against the shell's git processes). Run by hand; see
# bench/README.md.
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

# Timing. An anchor run is the wall time of its git commands, read from $EPOCHREALTIME (no
# clock process inside the timed span). A route run is curl's own count from the first byte of
# the connection to the last of the answer: what a browser that is already running waits for.
# curl's program start (loading its libraries, about 15 ms here) is the client's, not the
# panel's, so it stays outside, as the shell's start stays outside the anchor's.
#
# cpu_ticks PID: sets `ticks` to the user+system CPU of the process and of the children it has
# reaped, in clock ticks (no subshell, so it can sit beside a timed span).
cpu_ticks() {
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  ticks=$((${12} + ${13} + ${14} + ${15}))
}
route_once() {  # curl arguments... -> microseconds of one call
  local s
  s=$(curl -fsS -o /dev/null -w '%{time_total}' "$@")
  awk -v s="$s" 'BEGIN { printf "%d\n", s * 1e6 }'
}
shell_once() {  # command... -> "microseconds cpu-ticks" of one run (its children's CPU)
  local me=$BASHPID t0 t1 c0
  cpu_ticks "$me"
  c0=$ticks
  t0=${EPOCHREALTIME/./}
  "$@" >/dev/null
  t1=${EPOCHREALTIME/./}
  cpu_ticks "$me"
  echo "$((10#$t1 - 10#$t0)) $((ticks - c0))"
}
# Median of the values read, in milliseconds of the microseconds given.
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1e3}'; }

# shellcheck disable=SC2034  # both read through the name reference in row
compare_args=(-X POST -H 'Content-Type: application/json'
  -d '{"repo":"bench","base":"main","head":"head","mode":"three-dot"}' "$panel/api/git/compare")
# shellcheck disable=SC2034
refs_args=("$panel/api/git/refs?repo=bench")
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

files=$(curl -fsS "${compare_args[@]}" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d["files"]), d["ahead"], d["truncated"])')
echo "panel: $bin"
echo "repository: $files (files listed, ahead, truncated); $runs runs each, median"
hz=$(getconf CLK_TCK)
# row NAME ANCHOR-TEXT ROUTE-ARGS-ARRAY SHELL-FUNCTION: the wall line with the per-round ratios'
# spread, then the CPU line.
row() {
  local name=$1 anchor=$2 p_list=() s_list=() r_list=() p s us t
  local -n args=$3
  local p_cpu=0 s_cpu=0 c0 load
  load=$(machine_load)
  for _ in $(seq 1 "$runs"); do
    cpu_ticks "$panel_pid"
    c0=$ticks
    us=$(route_once "${args[@]}")
    cpu_ticks "$panel_pid"
    p_cpu=$((p_cpu + ticks - c0))
    p_list+=("$us")
    read -r s t < <(shell_once "$4")
    s_list+=("$s")
    s_cpu=$((s_cpu + t))
    r_list+=("$(awk -v a="$s" -v b="$us" 'BEGIN { printf "%.3f", a / b }')")
  done
  p=$(printf '%s\n' "${p_list[@]}" | median)
  s=$(printf '%s\n' "${s_list[@]}" | median)
  local spread
  spread=$(printf '%s\n' "${r_list[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f-%.2f", a[1], a[NR]}')
  awk -v n="$name" -v an="$anchor" -v p="$p" -v s="$s" -v ld="$load" -v sp="$spread" 'BEGIN {
    printf "%-22s anchor %-44s %8.1f ms | product %8.1f ms | ratio %.2f (rounds %s) (%s)\n",
      n, an, s, p, s / p, sp, ld }'
  awk -v n="$name" -v p="$p_cpu" -v s="$s_cpu" -v r="$runs" -v hz="$hz" 'BEGIN {
    pm = p * 1000 / hz / r; sm = s * 1000 / hz / r
    printf "%-22s anchor %-44s %8.1f ms | product %8.1f ms | ratio %.2f\n",
      n " CPU", "user+sys a call, mean (panel with its gits)", sm, pm, (pm > 0 ? sm / pm : 0) }'
}
row "POST /api/git/compare" "git log --oneline A..B + git diff --stat A B" compare_args compare_shell
row "GET /api/git/refs" "git for-each-ref + symbolic-ref" refs_args refs_shell
