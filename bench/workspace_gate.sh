#!/usr/bin/env bash
# The request gate of workspace mode: a viewer route called with a workspace session cookie and
# with a workspace bearer token (wrk), beside pgbench running the statements each such request
# costs on the same PostgreSQL cluster. Prints requests/s, transactions/s and their ratio (how
# close the gate comes to what the database alone allows). Run by hand; see bench/README.md.
#
#   bench/workspace_gate.sh [path/to/velmora]
#
# Knobs (environment): BENCH_DURATION (10s), BENCH_THREADS (min(4, cores)), BENCH_CONNECTIONS (32).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$root/build/release/src/main/velmora}")
duration=${BENCH_DURATION:-10s}
cores=$(nproc)
threads=${BENCH_THREADS:-$((cores < 4 ? cores : 4))}
connections=${BENCH_CONNECTIONS:-32}
source "$root/bench/panel_lib.sh"
need wrk "apt-get install wrk"
need pgbench "apt-get install postgresql-15"
need curl "apt-get install curl"
need python3 "apt-get install python3"
[[ -x $bin ]] || { echo "no panel binary at $bin (build it, or pass its path)" >&2; exit 1; }

pgdir="$work/pg"
mkdir -p "$pgdir"
chmod 755 "$work" "$pgdir"
read -r pgport pgpass < <("$root/tests/services/postgres.sh" start "$pgdir" $$)
extra_cleanup+=("'$root/tests/services/postgres.sh' stop '$pgdir' >/dev/null 2>&1")
dsn="host=127.0.0.1 port=$pgport user=postgres password=$pgpass dbname=postgres sslmode=disable"

panel_port=$(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/data"
(
  cd "$work/data"
  for v in $(compgen -e | grep '^VL_' || true); do unset "$v"; done
  export VL_MODE=saas VL_DATA_DIR="$work/data" VL_NO_BROWSER=1 SMTP_HOST=
  # As many pooled connections as pgbench gets, so that both sides may run as many statements
  # at once.
  export CONTROL_PLANE_DSN="$dsn pool_max_conns=$connections" VL_MASTER_KEY=$(openssl rand -base64 32)
  exec "$bin" -addr "127.0.0.1:$panel_port"
) >"$work/panel.log" 2>&1 &
panel_pid=$!
panel=http://127.0.0.1:$panel_port
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null "$panel/api/ping" 2>/dev/null && break
  kill -0 "$panel_pid" 2>/dev/null || { cat "$work/panel.log" >&2; exit 1; }
  sleep 0.1
done

# One confirmed workspace, a signed-in session and a viewer token.
post() { curl -fsS -H "Origin: $panel" -H 'Content-Type: application/json' "$@"; }
post -o /dev/null "$panel/api/account/signup" \
  -d '{"organization": "Bench", "email": "bench@example.org", "password": "correct horse battery"}'
link=$(sed -n 's/.*\[mail\] verification for bench@example.org: //p' "$work/data/logs/mail-links.log" | tail -1)
curl -fsS -o /dev/null "$link"
cookie=$(post -D - -o /dev/null "$panel/api/account/login" \
  -d '{"email": "bench@example.org", "password": "correct horse battery"}' |
  sed -n 's/^[Ss]et-[Cc]ookie: vl_account=\([^;]*\).*/\1/p')
secret=$(post -H "Cookie: vl_account=$cookie" "$panel/api/tokens" -d '{"name": "bench", "role": "viewer"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["secret"])')
route=/api/environments
for h in "Cookie: vl_account=$cookie" "Authorization: Bearer $secret"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "$panel$route")
  [[ $code == 200 ]] || { echo "$route answers $code with ${h%%:*}" >&2; exit 1; }
done

# The statements each request costs, as the store runs them.
hash_of() { python3 -c 'import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' "$1"; }
cat >"$work/cookie.sql" <<SQL
UPDATE sessions SET last_seen = now() WHERE token_hash = '\\x$(hash_of "$cookie")' AND expires_at > now() RETURNING user_id::text, tenant_id::text, state;
SELECT id::text, tenant_id::text, email, role FROM users WHERE id::text = (SELECT user_id::text FROM sessions LIMIT 1);
SELECT id::text, slug, name, status FROM tenants WHERE id::text = (SELECT tenant_id::text FROM sessions LIMIT 1);
SELECT role, persona, env_roles::text, status FROM memberships WHERE user_id = (SELECT user_id FROM sessions LIMIT 1) AND tenant_id = (SELECT tenant_id FROM sessions LIMIT 1);
SQL
cat >"$work/token.sql" <<SQL
SELECT tenant_id::text, name, role, envs FROM api_tokens WHERE token_hash = '\\x$(hash_of "$secret")';
SELECT id::text, slug, name, status FROM tenants WHERE id = (SELECT tenant_id FROM api_tokens LIMIT 1);
UPDATE api_tokens SET last_used = now() WHERE token_hash = '\\x$(hash_of "$secret")';
SQL

secs=${duration%s}
run() {
  local label=$1 header=$2 sql=$3 rps tps
  wrk -t"$threads" -c"$connections" -d1s -H "$header" "$panel$route" >/dev/null
  rps=$(wrk -t"$threads" -c"$connections" -d"$duration" -H "$header" "$panel$route" |
    awk '/^Requests\/sec:/ {print $2}')
  tps=$(PGPASSWORD=$pgpass pgbench -n -h 127.0.0.1 -p "$pgport" -U postgres -c "$connections" \
    -j "$threads" -T "$secs" -f "$sql" postgres 2>/dev/null |
    awk '/^tps = / {print $3}')
  python3 -c 'import sys; r, t = map(float, sys.argv[2:]); print("%-8s %12.0f %14.0f %8.2f" % (sys.argv[1], r, t, r / t))' \
    "$label" "$rps" "$tps"
}

echo "panel: $bin   route: $route   $connections connections, $duration"
printf '%-8s %12s %14s %8s\n' caller 'requests/s' 'transactions/s' ratio
run cookie "Cookie: vl_account=$cookie" "$work/cookie.sql"
run bearer "Authorization: Bearer $secret" "$work/token.sql"
