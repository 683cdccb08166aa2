#!/usr/bin/env bash
# A copy job of the database client: a SQLite file of 200,000 rows (BENCH_ROWS) of five columns
# copied into a throwaway PostgreSQL (tests/services/) through the panel's copy route
# (POST /api/dbclient/transfer/copy, then the job polled until it ends), side by side with the
# pipeline a user would type for the same work, timed whole: `sqlite3 -csv` of the table into
# `psql -c "\copy ... FROM pstdin CSV"`. Runs interleaved and prints, on one line, the medians of
# each, their rows per second and the ratio tool time / job time (goal: at least 0.8; both stream
# COPY, the job a batch at a time). The job is started and watched the way the panel's page does
# it, over one kept connection: a helper started before the clock posts the copy and polls the
# job every 10 ms until it ends, so that no process start-up of curl is timed with the job. After
# every run the table's rows are read back whole: the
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

# Started before the clock: for each request body on its input, posts the copy, polls the job
# over the same connection every 10 ms while it runs, and answers "<seconds> <state> <job id>".
watcher_py='
import http.client, json, sys, time
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
def call(method, path, body=None):
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    return r.status, json.loads(r.read())
for line in sys.stdin:
    t0 = time.monotonic()
    status, d = call("POST", "/api/dbclient/transfer/copy", line.strip().encode())
    if status != 202:
        print("0 refused -", flush=True)
        continue
    job = d["job"]["id"]
    while True:
        state = call("GET", "/api/dbclient/transfer/jobs?job=" + job)[1]["job"]["state"]
        if state != "running":
            break
        time.sleep(0.01)
    print("%.4f %s %s" % (time.monotonic() - t0, state, job), flush=True)
'
coproc watcher { python3 -c "$watcher_py" "$panel_port"; }
copy_body="{\"source\":\"$lite_id\",\"target\":\"$pg_id\",\"options\":{\"objects\":[\"big\"],\"data\":true,\"onExisting\":\"append\",\"batchSize\":5000}}"

job() {  # time of one copy job into an empty table; checks the rows
  psql_ -c "DROP TABLE IF EXISTS big; $ddl"
  local secs state id
  echo "$copy_body" >&"${watcher[1]}"
  read -r secs state id <&"${watcher[0]}"
  if [[ $state != done ]]; then
    echo "the copy job ended $state:" >&2
    [[ $id == - ]] || curl -fsS "$panel/api/dbclient/transfer/jobs?job=$id" >&2
    exit 1
  fi
  [[ $(count) -eq $rows ]] || { echo "the job left $(count) rows" >&2; exit 1; }
  digest >"$work/job.digest"
  echo "$secs"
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

# One round of each first, checked but not timed: the fresh server creates its WAL files and
# warms its caches there, which would otherwise be counted against whichever side ran first.
job >/dev/null
tool >/dev/null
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
