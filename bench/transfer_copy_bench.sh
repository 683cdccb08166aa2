#!/usr/bin/env bash
# A copy job of the database client: a SQLite file of 200,000 rows (BENCH_ROWS) of five columns
# copied into a throwaway PostgreSQL (tests/services/) through the panel's copy route
# (POST /api/dbclient/transfer/copy, then the job polled until it ends), side by side with the
# pipeline a user would type for the same work, timed whole: `sqlite3 -csv` of the table into
# `psql -c "\copy ... FROM pstdin CSV"`. Runs interleaved and prints, on one line, the medians of
# each, their rows per second and the ratio tool time / job time (goal: at least 0.8; both stream
# COPY, the job a batch at a time). After every run the table's rows are read back whole: the
# job's must be the very rows, values and NULLs that \copy loads. Run by hand; see
# bench/README.md.
#
#   bench/transfer_copy_bench.sh [path/to/velmora] [runs]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
runs=${2:-${BENCH_RUNS:-3}}
rows=${BENCH_ROWS:-200000}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need psql "apt-get install postgresql-client"
need sqlite3 "apt-get install sqlite3"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

chmod 755 "$work"  # the server runs under its own account when we are root
read -r pg_port pg_pass < <("$root/tests/services/postgres.sh" start "$work/pg" $$)
extra_cleanup+=("\"$root/tests/services/postgres.sh\" stop \"$work/pg\" >/dev/null 2>&1")
export PGPASSWORD="$pg_pass" PGOPTIONS="-c client_min_messages=warning"
psql_() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres "$@"; }

start_panel
src="$work/data/source.db"
sqlite3 "$src" <<SQL
CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER NOT NULL,
  price REAL NOT NULL, note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO big SELECT i, 'name ' || i, i % 1000, (i % 10000) / 100.0,
  CASE WHEN i % 7 = 0 THEN NULL ELSE 'a note, "' || i || '"' || char(9) || '\' END FROM n;
SQL
ddl="CREATE TABLE big (id bigint PRIMARY KEY, name text NOT NULL, qty bigint NOT NULL,
  price double precision NOT NULL, note text)"

json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
open_session() {  # engine dsn -> session id
  curl -fsS -X POST "$panel/api/dbclient/sessions" -H 'Content-Type: application/json' \
    -d "{\"type\":\"$1\",\"dsn\":\"$2\"}" | json 'd["id"]'
}
lite_id=$(open_session sqlite "$src")
pg_id=$(open_session postgres "host=127.0.0.1 port=$pg_port user=postgres password=$pg_pass dbname=postgres")
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
count() { psql_ -At -c 'SELECT count(*) FROM big'; }
# The whole table as one digest: every row, value and NULL (NULL and '' print apart).
digest() {
  psql_ -At -c "SELECT md5(string_agg(concat_ws('|', id, name, qty, price, coalesce(quote_literal(note), 'NULL')), E'\\n' ORDER BY id)) FROM big"
}

job() {  # time of one copy job into an empty table; checks the rows
  psql_ -c "DROP TABLE IF EXISTS big; $ddl"
  local t0 t1 id state
  t0=$(now)
  # The job's answers are read with grep, not python: its start-up would be timed with the job.
  id=$(curl -fsS -X POST "$panel/api/dbclient/transfer/copy" -H 'Content-Type: application/json' \
    -d "{\"source\":\"$lite_id\",\"target\":\"$pg_id\",\"options\":{\"objects\":[\"big\"],\"data\":true,\"onExisting\":\"append\",\"batchSize\":5000}}" |
    grep -o '"id":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  while :; do
    state=$(curl -fsS "$panel/api/dbclient/transfer/jobs?job=$id" | grep -o '"state":"[a-z]*"' |
      head -n 1 | cut -d'"' -f4)
    [[ $state == running ]] || break
    sleep 0.01
  done
  t1=$(now)
  if [[ $state != done ]]; then
    echo "the copy job ended $state:" >&2
    curl -fsS "$panel/api/dbclient/transfer/jobs?job=$id" >&2
    exit 1
  fi
  [[ $(count) -eq $rows ]] || { echo "the job left $(count) rows" >&2; exit 1; }
  digest >"$work/job.digest"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
tool() {  # time of one export and \copy of the same rows into an empty table
  psql_ -c "DROP TABLE IF EXISTS big; $ddl"
  local t0 t1
  t0=$(now)
  sqlite3 -csv "$src" 'SELECT * FROM big' | psql_ -c "\\copy big FROM pstdin CSV"
  t1=$(now)
  [[ $(count) -eq $rows ]] || { echo "\\copy left $(count) rows" >&2; exit 1; }
  if [[ $(digest) != $(cat "$work/job.digest") ]]; then
    echo "the job's rows differ from those \\copy loads" >&2
    exit 1
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

job_times=() tool_times=()
for _ in $(seq 1 "$runs"); do
  job_times+=("$(job)")
  tool_times+=("$(tool)")
done
j=$(printf '%s\n' "${job_times[@]}" | median)
t=$(printf '%s\n' "${tool_times[@]}" | median)
awk -v n="$rows" -v j="$j" -v t="$t" -v ld="$(machine_load)" 'BEGIN {
  printf "copy %d rows SQLite -> PostgreSQL  anchor sqlite3 -csv | psql \\copy %.2f s (%.0f rows/s) | product copy job %.2f s (%.0f rows/s) | ratio %.2f (goal >= 0.8) (%s)\n",
    n, t, n / t, j, n / j, t / j, ld
}'
echo "runs: job ${job_times[*]} s; tool ${tool_times[*]} s"
