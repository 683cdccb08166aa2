#!/usr/bin/env bash
# The disk map's walk and the duplicate finder beside the usual tools, on one generated tree.
#
#   bench/disk_walk_bench.sh [path to the velmora binary]
#
# The tree (200,000 files in 4,000 folders up to 12 levels deep, random content of 1 B to 8 KiB,
# of which one in ten is a copy of an earlier one, so that small duplicates abound, plus 500
# files of 1 to 4 MiB of which a fifth are twin pairs and a tenth equal-size decoys with equal
# first and last 4 KiB; about 2 GB) is made once under $VL_BENCH_TREE (default
# /var/tmp/velmora-disk-walk-tree) and kept for later runs. VL_BENCH_FILES, VL_BENCH_DIRS and
# VL_BENCH_BIG shrink it for a quick try (a different size makes a different tree folder).
#
# Three warm-cache rounds, and three cold ones when this runs as root and may drop the page
# cache (unless VL_BENCH_COLD=0); in each round the tools run one after the other (interleaved), and each comparison
# prints one line with the anchor's and the product's median time and their ratio:
#   POST /api/diskmap/analyze (curl)   against   du -s -b            goal: no slower than du
#                                      with both sides' CPU seconds, and once more with du and
#                                      every panel thread on one core (the same one thread)
#   POST /api/dupfind/search at the default minimum (1 MiB), at 4 KiB and at 1 byte
#   (VL_BENCH_MINS)                    against   jdupes -r -q -X size+=:<min>
#                                      and       rdfind -dryrun true -minsize <min>
#                                      goal: faster than both, with the same duplicate sets
# A second tree of VL_BENCH_SAME files (default 2,000) of one size, VL_BENCH_SAME_SIZE bytes
# (default 1 MiB), in 20 folders, of which one in five is a copy of an earlier one and one in
# five differs from an earlier one only in its middle byte (sharing its first and last 4 KiB),
# times the search where every file shares its size with every other: the panel is started again
# with that tree as its home location, and POST /api/dupfind/search at that size runs beside
# jdupes and rdfind at that size (VL_BENCH_SAME=0 skips it).
# Before the rounds, the first map of the fresh panel prints the memory it kept (its cached tree).
# After the searches the panel's resident memory is printed beside its idle figure, and the
# largest growth of any search or map over the figure just before it.
# jdupes 1.21.3 and rdfind 1.5.0 come from Debian; the script installs them when missing.
# Times are the medians of the runs; peak memory is the largest resident set seen.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/src/main/velmora}
[[ -x $bin ]] || bin=$here/../build/ci/src/main/velmora
[[ -x $bin ]] || { echo "no velmora binary (give its path)" >&2; exit 1; }
bin=$(realpath "$bin")
source "$here/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
for tool in jdupes rdfind; do
  if ! command -v "$tool" >/dev/null; then
    echo "installing $tool" >&2
    flock /tmp/apt.lock apt-get install -y --no-install-recommends "$tool" >/dev/null
  fi
done

files=${VL_BENCH_FILES:-200000}
dirs=${VL_BENCH_DIRS:-4000}
big=${VL_BENCH_BIG:-500}
mins=${VL_BENCH_MINS:-1048576 4096 1}
tree=${VL_BENCH_TREE:-/var/tmp/velmora-disk-walk-tree}-$files-$dirs-$big-dups

if [[ ! -f $tree.complete ]]; then
  echo "making the tree in $tree (once)" >&2
  rm -rf "$tree"
  python3 - "$tree" "$files" "$dirs" "$big" <<'EOF'
import os, random, sys
root, nfiles, ndirs, nbig = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(7)
os.makedirs(root)
folders = [("", 0)]
for i in range(ndirs - 1):
    parent, depth = rnd.choice([f for f in folders if f[1] < 12])
    rel = f"{parent}/d{i}" if parent else f"d{i}"
    os.mkdir(os.path.join(root, rel))
    folders.append((rel, depth + 1))
def put(rel, data):
    with open(os.path.join(root, rel), "wb") as f:
        f.write(data)
small = []
for i in range(nfiles - nbig):
    folder = rnd.choice(folders)[0]
    if small and i % 10 == 9:
        data = rnd.choice(small)
    else:
        data = os.urandom(rnd.randint(1, 8192))
        if len(small) < 5000:
            small.append(data)
    put(os.path.join(folder, f"f{i}"), data)
twins, decoys = nbig // 5, nbig // 10
i = 0
while i < nbig:
    size = rnd.randint(1 << 20, 4 << 20)
    data = os.urandom(size)
    put(os.path.join(rnd.choice(folders)[0], f"big{i}"), data)
    if i + 1 < nbig and i < twins:
        put(os.path.join(rnd.choice(folders)[0], f"big{i + 1}"), data)
        i += 2
        continue
    if i + 1 < nbig and i < twins + decoys:
        mid = size // 2
        put(os.path.join(rnd.choice(folders)[0], f"big{i + 1}"),
            data[:mid] + bytes([data[mid] ^ 0xFF]) + data[mid + 1:])
        i += 2
        continue
    i += 1
EOF
  touch "$tree.complete"
fi
echo "tree: $(du -s -b "$tree" | cut -f1) bytes in $(find "$tree" -type f | wc -l) files" >&2

same=${VL_BENCH_SAME:-2000}
same_size=${VL_BENCH_SAME_SIZE:-1048576}
same_tree=${VL_BENCH_TREE:-/var/tmp/velmora-disk-walk-tree}-same-$same-$same_size
if ((same > 0)) && [[ ! -f $same_tree.complete ]]; then
  echo "making the same-size tree in $same_tree (once)" >&2
  rm -rf "$same_tree"
  python3 - "$same_tree" "$same" "$same_size" <<'EOF'
import os, random, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(11)
made = []
for i in range(n):
    d = os.path.join(root, f"s{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    if made and i % 5 == 4:
        data = rnd.choice(made)
    elif made and i % 5 == 3:
        src = bytearray(rnd.choice(made))
        src[size // 2] ^= 0xFF
        data = bytes(src)
    else:
        data = os.urandom(size)
        if len(made) < 200:
            made.append(data)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(data)
EOF
  touch "$same_tree.complete"
fi

# The panel's home location is the tree, so the walk needs no admin-only volume.
export HOME=$tree
start_panel

# VL_BENCH_COLD=0 keeps to the warm rounds (dropping the page cache slows everything else the
# machine runs).
cold=0
if [[ ${VL_BENCH_COLD:-1} != 0 ]] && [[ $(id -u) == 0 ]] && [[ -w /proc/sys/vm/drop_caches ]]; then cold=1; fi
drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# Runs a command, printing "<seconds> <peak KiB> <CPU seconds>" of it and its children.
measure() {
  python3 - "$@" <<'EOF'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{time.monotonic() - t:.3f} {u.ru_maxrss} {u.ru_utime + u.ru_stime:.3f}")
EOF
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
panel_peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$panel_pid/status"; }

post() { curl -fsS -o "$work/answer.json" -X POST -H 'Content-Type: application/json' -d "$2" "$panel$1"; }
analyze() { post /api/diskmap/analyze '{"scope":"home"}'; }
search() { post /api/dupfind/search "{\"scope\":\"home\",\"minBytes\":$1}"; }

# One timed run: "<seconds> <peak KiB>".
once() {
  local mode=$1
  shift
  [[ $mode == cold ]] && drop
  measure "$@"
}
need bc "apt-get install bc"
export -f analyze search post
export panel work
panel_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$panel_pid/status"; }

ratio() { echo "scale=2; $1 / $2" | bc; }

# The duplicate sets of each tool as sorted lines of sorted relative paths.
sets_of_panel() {
  python3 - "$work/answer.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
for g in sorted(sorted(m["rel"] for m in g["members"]) for g in (r.get("groups") or [])):
    print(" ".join(g))
EOF
}
sets_of_jdupes() {
  jdupes -r -q -X "size+=:$1" "$tree" | python3 -c '
import sys
root = sys.argv[1].rstrip("/") + "/"
groups, cur = [], []
for line in sys.stdin.read().split("\n"):
    if line:
        cur.append(line[len(root):] if line.startswith(root) else line)
    elif cur:
        groups.append(sorted(cur)); cur = []
if cur: groups.append(sorted(cur))
for g in sorted(groups): print(" ".join(g))' "$tree"
}
sets_of_rdfind() {
  (cd "$work" && rdfind -dryrun true -minsize "$1" -outputname rdfind.txt "$tree" >/dev/null)
  python3 - "$work/rdfind.txt" "$tree" <<'EOF'
import sys
root = sys.argv[2].rstrip("/") + "/"
groups = {}
for line in open(sys.argv[1]):
    if line.startswith("#"): continue
    f = line.rstrip("\n").split(" ", 7)
    if len(f) < 8: continue
    groups.setdefault(abs(int(f[1])), []).append(f[7][len(root):] if f[7].startswith(root) else f[7])
for g in sorted(sorted(v) for v in groups.values() if len(v) > 1): print(" ".join(g))
EOF
}

# A truncated answer holds the groups that waste the most: each must be one of jdupes' sets, and
# their wasted bytes those of jdupes' most wasteful sets.
top_against_jdupes() {
  jdupes -r -q -X "size+=:$1" "$tree" >"$work/jdupes.txt"
  python3 - "$work/answer.json" "$work/jdupes.txt" "$tree" <<'EOF'
import json, os, sys
r = json.load(open(sys.argv[1]))
root = sys.argv[3].rstrip("/") + "/"
sets, cur = [], []
for line in open(sys.argv[2]).read().split("\n"):
    if line:
        cur.append(line[len(root):] if line.startswith(root) else line)
    elif cur:
        sets.append(frozenset(cur)); cur = []
if cur: sets.append(frozenset(cur))
known = set(sets)
wasted = sorted(((len(s) - 1) * os.path.getsize(root + next(iter(s))) for s in sets), reverse=True)
groups = r["groups"]
# A group lists 50 copies at most, so a longer set is not compared member by member.
stray = sum(1 for g in groups
            if len(g["members"]) < 50 and frozenset(m["rel"] for m in g["members"]) not in known)
mine = sorted((g["wasted"] for g in groups), reverse=True)
if stray == 0 and mine == wasted[:len(mine)]:
    print(f"  truncated answer: its {len(groups)} groups are jdupes' {len(groups)} most wasteful sets (of {len(sets)})")
else:
    print(f"  DIFFERENT from jdupes: {stray} of {len(groups)} groups are not jdupes sets, "
          f"the wasted bytes of the top {len(mine)} equal: {mine == wasted[:len(mine)]}")
EOF
}

# The tool a command runs, for the printed line.
tool_of() {
  local c=$1
  [[ $c == cd* ]] && c=${c#*&& }
  echo "${c%% *}"
}
# compare <mode> <label> -- <anchor command> -- <product command> [-- <second anchor>]: three
# interleaved rounds, then one line with the medians and the ratios.
compare() {
  local mode=$1 label=$2
  shift 3
  local cmds=() cur=()
  for w in "$@"; do
    if [[ $w == -- ]]; then cmds+=("${cur[*]}"); cur=(); else cur+=("$w"); fi
  done
  cmds+=("${cur[*]}")
  local -a times=("" "" "")
  for _ in 1 2 3; do
    for i in "${!cmds[@]}"; do
      local out
      local before
      before=$(panel_rss_kb)
      out=$(once "$mode" bash -c "${cmds[$i]}")
      times[$i]+="${out%% *}"$'\n'
      if ((i == 1)); then
        local grew=$(($(panel_rss_kb) - before))
        ((grew > max_growth_kb)) && max_growth_kb=$grew
      fi
    done
  done
  local a p a2
  a=$(median <<<"${times[0]%$'\n'}")
  p=$(median <<<"${times[1]%$'\n'}")
  local line
  line=$(printf '%-5s %-26s anchor %-24s %7.3f s | product %7.3f s | ratio %s' "$mode" "$label" \
    "$(tool_of "${cmds[0]}")" "$a" "$p" "$(ratio "$p" "$a")")
  if [[ -n ${cmds[2]:-} ]]; then
    a2=$(median <<<"${times[2]%$'\n'}")
    line+=$(printf ' | %s %7.3f s, ratio %s' "$(tool_of "${cmds[2]}")" "$a2" "$(ratio "$p" "$a2")")
  fi
  echo "$line"
}

# The panel's CPU seconds so far, all its threads (those ended too).
clk_tck=$(getconf CLK_TCK)
panel_cpu() { awk -v hz="$clk_tck" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$panel_pid/stat"; }

# map_compare <mode> <label> [cpu]: three interleaved rounds of du and the analysis, then one
# line with the median times and their ratio, and the median CPU seconds of du and of the panel
# (all its walk threads) and theirs. With a cpu, du and every thread of the panel run on that
# one core, so that both sides have the same one thread of the machine.
map_compare() {
  local mode=$1 label=$2 cpu=${3:-}
  local pin=() mask=
  if [[ -n $cpu ]]; then
    pin=(taskset -c "$cpu")
    mask=$(taskset -p "$panel_pid" | awk '{print $NF}')
    taskset -a -p -c "$cpu" "$panel_pid" >/dev/null
  fi
  local at="" ac="" pt="" pc="" out before c0
  for _ in 1 2 3; do
    out=$(once "$mode" "${pin[@]}" du -s -b "$tree")
    at+="${out%% *}"$'\n'
    ac+="${out##* }"$'\n'
    before=$(panel_rss_kb)
    c0=$(panel_cpu)
    out=$(once "$mode" bash -c analyze)
    pt+="${out%% *}"$'\n'
    pc+="$(echo "$(panel_cpu) - $c0" | bc)"$'\n'
    local grew=$(($(panel_rss_kb) - before))
    ((grew > max_growth_kb)) && max_growth_kb=$grew
  done
  [[ -n $mask ]] && taskset -a -p "$mask" "$panel_pid" >/dev/null
  local a p ca cp
  a=$(median <<<"${at%$'\n'}")
  p=$(median <<<"${pt%$'\n'}")
  ca=$(median <<<"${ac%$'\n'}")
  cp=$(median <<<"${pc%$'\n'}")
  printf '%-5s %-26s anchor %-24s %7.3f s | product %7.3f s | ratio %s | CPU du %.2f s, panel %.2f s, ratio %s (%s)\n' \
    "$mode" "$label" du "$a" "$p" "$(ratio "$p" "$a")" "$ca" "$cp" "$(ratio "$cp" "$ca")" "$(machine_load)"
}

max_growth_kb=0
modes=(warm)
((cold)) && modes+=(cold)
echo "$(machine_load); panel idle RSS $(echo "$(panel_rss_kb) / 1024" | bc -l | xargs printf '%.1f') MiB"
# The first map of a fresh panel: what its cached tree keeps.
rss0=$(panel_rss_kb)
analyze
rss1=$(panel_rss_kb)
printf 'first map: panel RSS %.1f MiB before it, %.1f MiB after it: %.1f MiB kept (goal <= 20); %s\n' \
  "$(echo "$rss0 / 1024" | bc -l)" "$(echo "$rss1 / 1024" | bc -l)" \
  "$(echo "($rss1 - $rss0) / 1024" | bc -l)" \
  "$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["files"], "files,", r["dirs"], "folders")' "$work/answer.json")"
for mode in "${modes[@]}"; do
  map_compare "$mode" "disk map (goal <= 1)"
  map_compare "$mode" "disk map, one core" "$(($(nproc) - 1))"
  for min in $mins; do
    compare "$mode" "duplicates min $min (< 1)" -- jdupes -r -q -X "size+=:$min" "$tree" -- \
      search "$min" -- "cd '$work' && rdfind -dryrun true -minsize $min -outputname rdfind.txt '$tree'"
    if [[ $mode == warm ]]; then
      search "$min"
      if python3 -c 'import json, sys; sys.exit(0 if json.load(open(sys.argv[1])).get("truncated") else 1)' \
        "$work/answer.json"; then
        top_against_jdupes "$min"
        continue
      fi
      sets_of_panel >"$work/panel.sets"
      sets_of_jdupes "$min" >"$work/jdupes.sets"
      sets_of_rdfind "$min" >"$work/rdfind.sets"
      for t in jdupes rdfind; do
        if cmp -s "$work/panel.sets" "$work/$t.sets"; then
          echo "  same duplicate sets as $t ($(wc -l <"$work/panel.sets") groups)"
        else
          echo "  DIFFERENT duplicate sets from $t:" && { diff "$work/panel.sets" "$work/$t.sets" | head -20 || true; }
        fi
      done
    fi
  done
done
printf 'panel RSS after the searches %.1f MiB (peak %.1f MiB); the most any search or map left over the figure before it: %.1f MiB (goal <= 20)\n' \
  "$(echo "$(panel_rss_kb) / 1024" | bc -l)" "$(echo "$(panel_peak_kb) / 1024" | bc -l)" \
  "$(echo "$max_growth_kb / 1024" | bc -l)"

if ((same > 0)); then
  # Every file of this tree has the one size: the panel is started again with it as home.
  kill -TERM "$panel_pid" && wait "$panel_pid" 2>/dev/null || true
  panel_pid=
  tree=$same_tree
  export HOME=$tree
  start_panel
  echo "same-size tree: $(find "$tree" -type f | wc -l) files of $same_size bytes; $(machine_load)"
  for mode in "${modes[@]}"; do
    compare "$mode" "duplicates one size $same_size" -- jdupes -r -q -X "size+=:$same_size" "$tree" -- \
      search "$same_size" -- "cd '$work' && rdfind -dryrun true -minsize $same_size -outputname rdfind.txt '$tree'"
    if [[ $mode == warm ]]; then
      search "$same_size"
      sets_of_panel >"$work/panel.sets"
      sets_of_jdupes "$same_size" >"$work/jdupes.sets"
      if cmp -s "$work/panel.sets" "$work/jdupes.sets"; then
        echo "  same duplicate sets as jdupes ($(wc -l <"$work/panel.sets") groups)"
      else
        echo "  DIFFERENT duplicate sets from jdupes:" && { diff "$work/panel.sets" "$work/jdupes.sets" | head -20 || true; }
      fi
    fi
  done
fi
