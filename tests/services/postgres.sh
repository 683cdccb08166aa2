#!/usr/bin/env bash
# A throwaway PostgreSQL cluster (Debian's postgresql-15) on 127.0.0.1 for tests.
#   tests/services/postgres.sh start DIR -> prints "PORT PASSWORD": the port it listens on and
#                                         the password of its superuser "postgres"
#                                         (scram-sha-256 for every connection, TCP only)
#   tests/services/postgres.sh start DIR OWNER_PID -> the same, and once that process is gone (a
#                                         test that crashed) the cluster is stopped and DIR
#                                         removed
#   tests/services/postgres.sh stop DIR  -> stops it
# initdb refuses to run as root, so under root the cluster runs as the package's "postgres"
# account; DIR must then be reachable by that account.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
bindir="$(pg_config --bindir 2>/dev/null || true)"
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
[ -x "$bindir/initdb" ] || { echo "postgres.sh: initdb not found (install postgresql-15)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  mkdir -p "$dir/pg"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/pg"; fi
  chmod 700 "$dir/pg"
  password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password" >"$dir/pg/pwfile"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/pg/pwfile"; fi
  as_owner "$bindir/initdb" -D "$dir/pg/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$dir/pg/pwfile" -E UTF8 --locale=C.UTF-8 >"$dir/pg/initdb.log" 2>&1 ||
    { cat "$dir/pg/initdb.log" >&2; exit 1; }
  rm -f "$dir/pg/pwfile"
  port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  as_owner "$bindir/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='' -c fsync=off -c max_connections=200" \
    start >/dev/null 2>&1 || { cat "$dir/pg/server.log" >&2; exit 1; }
  printf '%s\n' "$port" >"$dir/pg/port"
  owner="${3:-}"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      [ -d "$3/pg" ] || exit 0
      "$2" stop "$3"; rm -rf "$3"' _ "$owner" "$here/$(basename "$0")" "$dir" \
      >/dev/null 2>&1 </dev/null &
  fi
  echo "$port $password"
  ;;
stop)
  if [ -d "$dir/pg/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/pg/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2; exit 2
  ;;
esac
