#!/usr/bin/env bash
# Settings import of a bundle that names many documents, beside Python reading the same file.
#
#   bench/settings_import_bench.sh [path to the velmora binary]
#
# For bundles whose "documents" object names 10,000, 20,000 and 40,000 documents (none of them a
# settings document, so each is answered "skipped: not a recognised settings document"), each
# round, one after the other: POST /api/settings/import of the file (curl, the whole request
# timed), and python3 reading the same file and writing the same per-document answer (the
# interpreter's start included). Prints the medians and their ratio per size; the import's time
# should grow in step with the names (goal: 40,000 names within 0.5 s). VL_BENCH_ROUNDS
# (default 5) sets the interleaved rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/src/main/velmora}
[[ -x $bin ]] || bin=$here/../build/ci/src/main/velmora
[[ -x $bin ]] || { echo "no velmora binary (give its path)" >&2; exit 1; }
bin=$(realpath "$bin")
source "$here/panel_lib.sh"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need bc "apt-get install bc"

rounds=${VL_BENCH_ROUNDS:-5}
# Debian's interpreter for the anchor: a version manager's shim in front of it costs more than
# the work itself.
py=/usr/bin/python3
[[ -x $py ]] || py=$(command -v python3)
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

start_panel

for n in 10000 20000 40000; do
  bundle=$work/bundle-$n.json
  python3 - "$bundle" "$n" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
docs = {f"notes-{i:05d}.json": {"n": i} for i in range(n)}
with open(path, "w") as f:
    json.dump({"schemaVersion": 1, "documents": docs}, f)
PY
  imp=() anchor=()
  for r in $(seq 1 "$rounds"); do
    t=$(now)
    out=$(curl -sS -X POST -H 'Content-Type: application/json' --data-binary "@$bundle" \
      "$panel/api/settings/import")
    imp+=("$(elapsed "$t")")
    got=$(python3 -c 'import json,sys; print(len(json.load(sys.stdin)["results"]))' <<<"$out")
    [[ $got == "$n" ]] || { echo "the import answered $got of $n documents: ${out:0:300}" >&2; exit 1; }
    t=$(now)
    "$py" - "$bundle" >/dev/null <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    bundle = json.load(f)
known = {"config.json", "environments.json", "services.json"}
results = [{"document": k, "result": "ok" if k in known else
            "skipped: not a recognised settings document"} for k in bundle["documents"]]
print(json.dumps({"results": results, "failed": 0, "passwordsRestored": 0}))
PY
    anchor+=("$(elapsed "$t")")
  done
  i=$(printf '%s\n' "${imp[@]}" | median)
  p=$(printf '%s\n' "${anchor[@]}" | median)
  printf 'settings import of %d names (%d KB): anchor python3 json %.3f s | product %.3f s | ratio %.2f (goal for 40000: < 0.5 s) (%s)\n' \
    "$n" "$(($(stat -c %s "$bundle") / 1024))" "$p" "$i" "$(echo "$i / $p" | bc -l)" "$(machine_load)"
done
