#!/usr/bin/env bash
# The query route on large tables: `SELECT * FROM big` (four columns) in a throwaway PostgreSQL
# and MariaDB (tests/services/), asked through the panel's query route with a session already
# open (the route answers the first 5000 rows, truncated), side by side with
#   - the same 5000 rows (`LIMIT 5000`) asked BENCH_SESSION_QUERIES times (20) inside one open
#     `psql` / `mariadb` session after one warm-up query, the mean of those queries: psql's own
#     `\timing` of each, and for mariadb (whose `-vvv` rounds to the millisecond) the server's
#     microsecond clock read before the first and after the last, so that start-up and sign-in
#     are left out;
#   - `mariadb -B -e` as a new process, the way a script would ask (against the route asked by a
#     new curl process each time, timed whole);
#   - the route asked `... LIMIT 5000` itself, so the cost of stopping at the cap shows apart.
# Every comparison runs interleaved and prints the anchor's median, the product's and their ratio
# (anchor time / product time: 1 is as fast, above 1 faster) on one line. Two table sizes
# (BENCH_SIZES, default 100000 and 1000000) show that the panel's memory does not follow the
# table. Run by hand; see bench/README.md.
#
#   bench/dbclient_query_bench.sh [path/to/velmora] [runs]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release/src/main/velmora}
runs=${2:-${BENCH_RUNS:-5}}
sizes=${BENCH_SIZES:-100000 1000000}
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

mariadb_ -e "CREATE DATABASE bench"
for n in $sizes; do
  psql_ -c "CREATE TABLE big_$n AS SELECT i AS id, 'name ' || i AS name, i % 1000 AS qty,
    (i % 10000) / 100.0 AS price FROM generate_series(1, $n) AS i"
  mariadb_ bench -e "SET SESSION max_recursive_iterations = $n + 1;
    CREATE TABLE big_$n (id BIGINT PRIMARY KEY, name VARCHAR(32), qty INT, price DOUBLE);
    INSERT INTO big_$n WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
      WHERE i < $n) SELECT i, CONCAT('name ', i), i % 1000, (i % 10000) / 100.0 FROM n;"
done

start_panel
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$panel_pid/status"; }
open_session() {  # engine dsn -> session id
  curl -fsS -X POST "$panel/api/dbclient/sessions" -H 'Content-Type: application/json' \
    -d "{\"type\":\"$1\",\"dsn\":\"$2\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
pg_id=$(open_session postgres "host=127.0.0.1 port=$pg_port user=postgres password=$pg_pass dbname=postgres")
my_id=$(open_session mariadb "mariadb://root:$my_pass@127.0.0.1:$my_port/bench")

route() {  # session sql -> milliseconds of one query through the route, as curl times the
  # exchange itself (its own start-up left out, as the session anchors leave theirs out); checks
  # the answer
  local t
  t=$(curl -fsS -X POST "$panel/api/dbclient/sessions/$1/query" -H 'Content-Type: application/json' \
    -d "{\"query\":\"$2\"}" -o "$work/answer.json" -w '%{time_total}')
  python3 - "$work/answer.json" <<'PY'
import json, sys
a = json.load(open(sys.argv[1]))
assert len(a["rows"]) == 5000, len(a["rows"])
PY
  awk -v t="$t" 'BEGIN { printf "%.3f\n", t * 1000 }'
}
curl_process() {  # session sql -> milliseconds of one curl process asking the route, whole
  local t0 t1
  t0=$(now)
  curl -fsS -X POST "$panel/api/dbclient/sessions/$1/query" -H 'Content-Type: application/json' \
    -d "{\"query\":\"$2\"}" -o "$work/answer.json"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
process() {  # command... -> milliseconds of one run as a new process; checks the line count
  local t0 t1 n
  t0=$(now)
  n=$("$@" | wc -l)
  t1=$(now)
  [[ $n -eq 5000 ]] || { echo "the tool printed $n lines" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }'
}
session_queries=${BENCH_SESSION_QUERIES:-20}
session() {  # engine table -> milliseconds of one query inside one open client session: one
  # query warms the session, then the mean of $session_queries more
  local q="SELECT * FROM $2 LIMIT 5000" k=$session_queries
  if [[ $1 == postgres ]]; then
    { printf '\\o /dev/null\n%s;\n\\timing on\n' "$q"
      for _ in $(seq 1 "$k"); do printf '%s;\n' "$q"; done; } | psql_ |
      awk -v k="$k" '/^Time:/ { t += $2; n++ } END { if (n != k) exit 1; printf "%.3f\n", t / n }'
  else
    # Every result is read whole by the client before the next query is sent, so the server's
    # clock from before the first to after the last spans the exchanges themselves.
    { printf '%s;\nSET @t0 = NOW(6);\n' "$q"
      for _ in $(seq 1 "$k"); do printf '%s;\n' "$q"; done
      printf "SELECT CONCAT('elapsed ', TIMESTAMPDIFF(MICROSECOND, @t0, NOW(6)));\n"; } |
      mariadb_ -B -N bench |
      awk -v k="$k" '/^[0-9]/ { rows++ } /^elapsed / { t = $2 } END {
        if (rows != 5000 * (k + 1)) exit 1; printf "%.3f\n", t / k / 1000 }'
  fi
}
line() {  # label anchor-name anchor-times product-times [product-name] -> one line
  local a p
  a=$(printf '%s\n' $3 | median)
  p=$(printf '%s\n' $4 | median)
  awk -v l="$1" -v an="$2" -v a="$a" -v pn="${5:-route}" -v p="$p" -v ld="$(machine_load)" 'BEGIN {
    printf "%-34s anchor %-22s %8.1f ms | product %-12s %8.1f ms | ratio %.2f (%s)\n",
      l, an, a, pn, p, a / p, ld }'
}

base_kb=$(rss_kb)
declare -A peak
for n in $sizes; do
  for engine in postgres mariadb; do
    sid=$pg_id
    [[ $engine == mariadb ]] && sid=$my_id
    route "$sid" "SELECT * FROM big_$n" >/dev/null  # warm
    s_list="" r_list="" c_list="" l_list="" p_list=""
    for _ in $(seq 1 "$runs"); do
      s_list+=" $(session "$engine" "big_$n")"
      r_list+=" $(route "$sid" "SELECT * FROM big_$n")"
      l_list+=" $(route "$sid" "SELECT * FROM big_$n LIMIT 5000")"
      if [[ $engine == mariadb ]]; then
        p_list+=" $(process mariadb_ -B -N bench -e "SELECT * FROM big_$n LIMIT 5000")"
        c_list+=" $(curl_process "$sid" "SELECT * FROM big_$n")"
      fi
      kb=$(rss_kb)
      ((kb > ${peak[$n]:-0})) && peak[$n]=$kb
    done
    line "$engine $n rows, open session" "$engine session" "$s_list" "$r_list"
    if [[ $engine == mariadb ]]; then
      line "$engine $n rows, new process" "mariadb -B -e" "$p_list" "$c_list" "curl + route"
    fi
    # The cost of the cap: the route without a LIMIT against the route with one.
    line "$engine $n rows, capped vs LIMIT" "route LIMIT 5000" "$l_list" "$r_list"
    awk -v a="$(printf '%s\n' $l_list | median)" -v r="$(printf '%s\n' $r_list | median)" \
      'BEGIN { printf "%-34s %+.1f ms\n", "  stopping at the cap costs", r - a }'
  done
done
answer=$(stat -c %s "$work/answer.json")
for n in $sizes; do
  awk -v n="$n" -v g="$((peak[$n] - base_kb))" -v a="$answer" 'BEGIN {
    printf "panel memory after the %d-row table: %+.1f MB over the start (one answer %.1f MB)\n",
      n, g / 1024, a / 1048576 }'
done
