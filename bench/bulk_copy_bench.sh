#!/usr/bin/env bash
# A table of 200,000 rows of six columns in a SQLite file, copied into a throwaway PostgreSQL and
# a throwaway MariaDB (tests/services/) the way a transfer copies it (rows streamed out in
# batches, each written through InsertRowsOf as multi-row INSERTs with bound values), side by
# side with the command-line tools: `sqlite3 -csv` piped into `psql \copy`, and `sqlite3 -csv`
# into a file read by `mariadb` with LOAD DATA LOCAL INFILE. Prints rows per second of each and
# the ratio transfer / tools. Run by hand; never part of CI.
#   bench/bulk_copy_bench.sh [runs] [rows]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-${BENCH_RUNS:-3}}"
rows="${2:-${BENCH_ROWS:-200000}}"
batch="${BENCH_BATCH:-5000}"
build="${BENCH_BUILD:-$root/build/bulk-copy-bench}"
for tool in sqlite3 psql mariadb; do
  command -v "$tool" >/dev/null || { echo "bulk_copy_bench.sh: $tool not found" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bulk_copy_bench -j "${BENCH_JOBS:-6}" >/dev/null ||
  cmake --build "$build" --target bulk_copy_bench -j "${BENCH_JOBS:-6}"
bench="$build/src/dbclient/adapter/bulk_copy_bench"

tmp="$(mktemp -d /tmp/vl-bulk-copy.XXXXXX)"
chmod 755 "$tmp"  # the servers run under their own accounts when we are root
cleanup() {
  "$root/tests/services/postgres.sh" stop "$tmp/pg" >/dev/null 2>&1 || true
  "$root/tests/services/mariadb.sh" stop "$tmp/my" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r pg_port pg_pass < <("$root/tests/services/postgres.sh" start "$tmp/pg" $$)
read -r my_port my_pass < <("$root/tests/services/mariadb.sh" start "$tmp/my" $$)
export PGPASSWORD="$pg_pass" MYSQL_PWD="$my_pass"
pg_conn="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres password=$pg_pass"
my_url="mariadb://root:$my_pass@127.0.0.1:$my_port/bench"
psql_() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres "$@"; }
mariadb_() { mariadb -h 127.0.0.1 -P "$my_port" -u root "$@"; }

# The source: six columns of integers, texts, a real and a timestamp text, no NULLs.
src="$tmp/source.db"
sqlite3 "$src" <<SQL
CREATE TABLE bench_rows (id INTEGER PRIMARY KEY, name TEXT NOT NULL, qty INTEGER NOT NULL,
  price REAL NOT NULL, created TEXT NOT NULL, note TEXT NOT NULL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO bench_rows SELECT i, 'customer ' || i, i % 1000, (i % 10000) / 100.0,
  strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i, 'unixepoch'),
  'note for row ' || i || ', with a comma and "quotes"' FROM n;
SQL
target_ddl="CREATE TABLE bench_rows (id bigint PRIMARY KEY, name varchar(64) NOT NULL,
  qty integer NOT NULL, price double precision NOT NULL, created varchar(32) NOT NULL,
  note text NOT NULL)"
psql_ -c "$target_ddl"
mariadb_ -e "CREATE DATABASE bench; USE bench; $target_ddl"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
check_count() {  # engine count
  [ "$2" = "$rows" ] || { echo "bulk_copy_bench.sh: $1 holds $2 rows, not $rows" >&2; exit 1; }
}
pg_count() { psql_ -tA -c "SELECT count(*) FROM bench_rows"; }
my_count() { mariadb_ -N -e "SELECT COUNT(*) FROM bench.bench_rows"; }

declare -A results
for run in $(seq 1 "$runs"); do
  psql_ -c "TRUNCATE bench_rows"
  read -r n secs < <("$bench" "$src" bench_rows postgres "$pg_conn" "$batch")
  check_count postgres "$(pg_count)"
  results[pg_transfer]+="$(rate "$n" "$secs") "

  psql_ -c "TRUNCATE bench_rows"
  t0="$(now)"
  sqlite3 -csv "$src" "SELECT * FROM bench_rows" | psql_ -c "\\copy bench_rows FROM STDIN WITH (FORMAT csv)"
  t1="$(now)"
  check_count postgres "$(pg_count)"
  results[pg_tools]+="$(rate "$rows" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')") "

  mariadb_ -e "TRUNCATE bench.bench_rows"
  read -r n secs < <("$bench" "$src" bench_rows mariadb "$my_url" "$batch")
  check_count mariadb "$(my_count)"
  results[my_transfer]+="$(rate "$n" "$secs") "

  mariadb_ -e "TRUNCATE bench.bench_rows"
  t0="$(now)"
  sqlite3 -csv -newline $'\n' "$src" "SELECT * FROM bench_rows" >"$tmp/rows.csv"
  mariadb_ --local-infile=1 bench -e "LOAD DATA LOCAL INFILE '$tmp/rows.csv' INTO TABLE bench_rows
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\n'"
  t1="$(now)"
  rm -f "$tmp/rows.csv"
  check_count mariadb "$(my_count)"
  results[my_tools]+="$(rate "$rows" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')") "
done

echo "rows: $rows of six columns, batches of $batch, $runs runs (median rows/s; every run)"
for engine in pg my; do
  label=$([ "$engine" = pg ] && echo PostgreSQL || echo MariaDB)
  tools=$([ "$engine" = pg ] && echo "sqlite3 -csv | psql \\copy" || echo "sqlite3 -csv + LOAD DATA LOCAL INFILE")
  mt="$(tr ' ' '\n' <<<"${results[${engine}_transfer]}" | grep . | median)"
  mc="$(tr ' ' '\n' <<<"${results[${engine}_tools]}" | grep . | median)"
  printf '%-10s transfer  %9.0f rows/s   (%s)\n' "$label" "$mt" "${results[${engine}_transfer]% }"
  printf '%-10s tools     %9.0f rows/s   (%s)   %s\n' "$label" "$mc" "${results[${engine}_tools]% }" "$tools"
  awk -v a="$mt" -v b="$mc" -v l="$label" 'BEGIN { printf "%-10s ratio transfer / tools: %.2f\n", l, a / b }'
done
