#!/usr/bin/env bash
# Dumps of a large PostgreSQL table through the panel's download route against pg_dump: a table
# of 1,048,576 rows (BENCH_ROWS, about 200 bytes each) in a throwaway PostgreSQL
# (tests/services/), downloaded with curl from
# GET /api/dbclient/transfer/download as an SQL script and as JSON Lines, side by side with
# `pg_dump -t` of it (plain COPY, and plain --inserts, one INSERT a row). Every download is checked
# whole: its last line is the dump's end line (SQL) or end record (JSON Lines) with the table's
# row count. Prints the time and MB/s of each, the ratios to pg_dump (goal for the SQL download:
# at least 0.9 of plain pg_dump -t; it reads the rows through COPY ... TO STDOUT as pg_dump
# does), and the panel's peak memory during the downloads (a dump must stream, not be held). Run
# by hand; see bench/README.md. Last, the SQL download is replayed with psql into a new
# database, and its table must hold the same rows with the same column types.
#
#   bench/transfer_dump_bench.sh [path/to/velmora] [runs]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
runs=${2:-${BENCH_RUNS:-3}}
rows=${BENCH_ROWS:-1048576}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need psql "apt-get install postgresql-client"
need pg_dump "apt-get install postgresql-client"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

chmod 755 "$work"  # the server runs under its own account when we are root
read -r pg_port pg_pass < <("$root/tests/services/postgres.sh" start "$work/pg" $$)
extra_cleanup+=("\"$root/tests/services/postgres.sh\" stop \"$work/pg\" >/dev/null 2>&1")
export PGPASSWORD="$pg_pass" PGOPTIONS="-c client_min_messages=warning"
dsn="host=127.0.0.1 port=$pg_port user=postgres password=$pg_pass dbname=postgres"
psql_() { psql -X -q -v ON_ERROR_STOP=1 -d "$dsn" "$@"; }

# About 200 bytes a row of mixed columns.
psql_ <<SQL
CREATE TABLE big (id bigint PRIMARY KEY, name text NOT NULL, qty integer NOT NULL,
  price numeric(12,2) NOT NULL, at timestamp NOT NULL, note text);
INSERT INTO big SELECT i, 'name ' || i, i % 1000, (i % 100000) / 100.0,
  timestamp '2020-01-01' + i * interval '1 second', repeat(md5(i::text), 4)
  FROM generate_series(1, $rows) AS i;
SQL
size_mb=$(psql_ -At -c "SELECT round(pg_total_relation_size('big') / 1048576.0)")
echo "table big: $rows rows, ${size_mb} MB on disk"

start_panel
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
sid=$(curl -fsS -X POST "$panel/api/dbclient/sessions" -H 'Content-Type: application/json' \
  -d "{\"type\":\"postgres\",\"dsn\":\"$dsn\"}" | json 'd["id"]')
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

watch_rss() {  # samples the panel's resident memory into $work/peak until $1 disappears
  local peak_kb
  peak_kb=$(cat "$work/peak" 2>/dev/null || echo 0)
  while [[ -e $1 ]]; do
    local kb
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$panel_pid/status")
    ((kb > peak_kb)) && peak_kb=$kb && echo "$kb" >"$work/peak"
    sleep 0.1
  done
}
timed() {  # command... -> seconds; the output goes to $work/out
  local t0 t1
  t0=$(now)
  rm -f "$work/out"
  "$@" >"$work/out"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
download() {  # format
  curl -fsS "$panel/api/dbclient/transfer/download?session=$sid&structure=1&data=1&format=$1&object=big"
}

whole() {  # label: a download must end with its end line and the table's row count
  local last
  last=$(tail -n 1 "$work/out")
  case $1 in
  "download sql") [[ $last == "-- end of dump: 1 object(s), $rows row(s)" ]] ;;
  "download jsonl") python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r.get("kind") == "end" and r.get("total") == int(sys.argv[2]) else 1)' "$last" "$rows" ;;
  *) return 0 ;;
  esac || { echo "$1 is not whole: its last line is: ${last:0:200}" >&2; exit 1; }
}

idle_mb=$(panel_rss_mb)
labels=("download sql" "download jsonl" "pg_dump -t" "pg_dump --inserts")
declare -A lists bytes
for _ in $(seq 1 "$runs"); do
  for label in "${labels[@]}"; do
    touch "$work/watching"
    watch_rss "$work/watching" &
    watcher=$!
    case $label in
    "download sql") t=$(timed download sql) ;;
    "download jsonl") t=$(timed download jsonl) ;;
    "pg_dump -t") t=$(timed pg_dump -d "$dsn" -t big) ;;
    "pg_dump --inserts") t=$(timed pg_dump -d "$dsn" -t big --inserts) ;;
    esac
    rm -f "$work/watching"
    wait "$watcher" || true
    whole "$label"
    [[ $label == "download sql" ]] && mv "$work/out" "$work/download.sql" && ln -s download.sql "$work/out"
    lists[$label]+=" $t"
    bytes[$label]=$(stat -L -c %s "$work/out")
  done
done
med() { printf '%s\n' ${lists[$1]} | median; }
load=$(machine_load)
line() {  # what anchor-label product-label goal
  awk -v w="$1" -v an="$2" -v a="$(med "$2")" -v ab="${bytes[$2]}" -v pn="$3" \
    -v p="$(med "$3")" -v pb="${bytes[$3]}" -v g="$4" -v ld="$load" 'BEGIN {
    printf "%-26s anchor %-18s %6.2f s %6.1f MB/s | product %-14s %6.2f s %6.1f MB/s | ratio %.2f%s (%s)\n",
      w, an, a, ab / 1048576 / a, pn, p, pb / 1048576 / p, a / p, g, ld }'
}
what="dump of a ${size_mb} MB table"
line "$what" "pg_dump --inserts" "download sql" " (goal >= 1.0)"
line "$what" "pg_dump -t" "download sql" " (goal >= 0.9)"
line "$what" "pg_dump -t" "download jsonl" ""
# The download replays with psql to the same rows and column types.
shape() {  # dbname -> the table's column types and a digest of its rows
  psql -X -q -At -d "${dsn/dbname=postgres/dbname=$1}" -c "SELECT string_agg(attname || ' ' ||
    format_type(atttypid, atttypmod), ', ' ORDER BY attnum) FROM pg_attribute
    WHERE attrelid = 'big'::regclass AND attnum > 0" -c "SELECT md5(string_agg(b::text, E'\\n'
    ORDER BY id)) FROM big b"
}
psql_ -c "CREATE DATABASE replay"
psql -X -q -v ON_ERROR_STOP=1 -d "${dsn/dbname=postgres/dbname=replay}" -f "$work/download.sql" >/dev/null
want=$(shape postgres)
[[ $want == "id bigint, "* ]] || { echo "cannot read the table's shape: $want" >&2; exit 1; }
if [[ $(shape replay) != "$want" ]]; then
  echo "the SQL download replayed with psql does not give the table back:" >&2
  diff <(shape postgres) <(shape replay) >&2 || true
  exit 1
fi
echo "replayed with psql: the same $rows rows and column types"
peak=$(cat "$work/peak" 2>/dev/null || echo 0)
awk -v k="$peak" -v i="$idle_mb" \
  'BEGIN { printf "panel memory: %.1f MB before the runs, %.1f MB at the peak\n", i, k / 1024 }'
