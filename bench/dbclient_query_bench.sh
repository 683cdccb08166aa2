#!/usr/bin/env bash
# The query route on a million rows: `SELECT * FROM big` (1,000,000 rows of four columns) in a
# throwaway PostgreSQL and MariaDB (tests/services/), asked through the panel's query route (which
# answers the first 5000 rows, truncated), side by side with `psql -At` and `mariadb -B` printing
# the same 5000 rows (`LIMIT 5000`). Prints the median time of each and the ratio route / tool,
# then the panel's peak resident memory growth over the runs beside the size of one answer: the
# capped path never holds the million rows. Run by hand; see bench/README.md.
#
#   bench/dbclient_query_bench.sh [path/to/velmora] [runs]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
runs=${2:-${BENCH_RUNS:-5}}
rows=${BENCH_ROWS:-1000000}
source "$root/bench/panel_lib.sh"
need curl "apt-get install curl"
need psql "apt-get install postgresql-client"
need mariadb "apt-get install mariadb-client"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

chmod 755 "$work"  # the servers run under their own accounts when we are root
read -r pg_port pg_pass < <("$root/tests/services/postgres.sh" start "$work/pg" $$)
extra_cleanup+=("\"$root/tests/services/postgres.sh\" stop \"$work/pg\" >/dev/null 2>&1")
read -r my_port my_pass < <("$root/tests/services/mariadb.sh" start "$work/my" $$)
extra_cleanup+=("\"$root/tests/services/mariadb.sh\" stop \"$work/my\" >/dev/null 2>&1")
export PGPASSWORD="$pg_pass" MYSQL_PWD="$my_pass"
psql_() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres "$@"; }
mariadb_() { mariadb -h 127.0.0.1 -P "$my_port" -u root "$@"; }

psql_ -c "CREATE TABLE big AS SELECT i AS id, 'name ' || i AS name, i % 1000 AS qty,
  (i % 10000) / 100.0 AS price FROM generate_series(1, $rows) AS i"
mariadb_ -e "CREATE DATABASE bench; USE bench; SET SESSION max_recursive_iterations = $rows + 1;
  CREATE TABLE big (id BIGINT PRIMARY KEY, name VARCHAR(32), qty INT, price DOUBLE);
  INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
  SELECT i, CONCAT('name ', i), i % 1000, (i % 10000) / 100.0 FROM n;"

start_panel
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$panel_pid/status"; }
open_session() {  # engine dsn -> session id
  curl -fsS -X POST "$panel/api/dbclient/sessions" -H 'Content-Type: application/json' \
    -d "{\"type\":\"$1\",\"dsn\":\"$2\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
pg_id=$(open_session postgres "host=127.0.0.1 port=$pg_port user=postgres password=$pg_pass dbname=postgres")
my_id=$(open_session mariadb "mariadb://root:$my_pass@127.0.0.1:$my_port/bench")

route() {  # session id -> time of one query through the route; checks the answer
  local t0 t1
  t0=$(now)
  curl -fsS -X POST "$panel/api/dbclient/sessions/$1/query" -H 'Content-Type: application/json' \
    -d '{"query":"SELECT * FROM big"}' -o "$work/answer.json"
  t1=$(now)
  python3 - "$work/answer.json" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
assert len(a["rows"]) == 5000 and a["truncated"], (len(a["rows"]), a["truncated"])
PY
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
tool() {  # command... -> time of one run; checks the line count
  local t0 t1 n
  t0=$(now)
  n=$("$@" | wc -l)
  t1=$(now)
  [[ $n -eq 5000 ]] || { echo "the tool printed $n lines" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

base_kb=$(peak_kb)
printf '%-12s %14s %14s %8s\n' engine "route (ms)" "tool (ms)" ratio
for engine in postgres mariadb; do
  route_times=() tool_times=()
  for _ in $(seq 1 "$runs"); do
    if [[ $engine == postgres ]]; then
      route_times+=("$(route "$pg_id")")
      tool_times+=("$(tool psql_ -At -c 'SELECT * FROM big LIMIT 5000')")
    else
      route_times+=("$(route "$my_id")")
      tool_times+=("$(tool mariadb_ -B -N bench -e 'SELECT * FROM big LIMIT 5000')")
    fi
  done
  r=$(printf '%s\n' "${route_times[@]}" | median)
  t=$(printf '%s\n' "${tool_times[@]}" | median)
  awk -v e="$engine" -v r="$r" -v t="$t" \
    'BEGIN { printf "%-12s %14.1f %14.1f %8.2f\n", e, r * 1000, t * 1000, r / t }'
done
peak=$(peak_kb)
answer=$(stat -c %s "$work/answer.json")
awk -v g="$((peak - base_kb))" -v a="$answer" -v n="$rows" \
  'BEGIN { printf "\npanel peak memory growth: %.1f MB; one answer: %.1f MB (5000 of %d rows)\n", g / 1024, a / 1048576, n }'
