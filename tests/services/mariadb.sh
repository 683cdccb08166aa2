#!/usr/bin/env bash
# A throwaway MariaDB server (Debian's mariadb-server) on 127.0.0.1 for tests.
#   tests/services/mariadb.sh start DIR -> prints "PORT PASSWORD": the port it listens on and the
#                                        password of "root"@"127.0.0.1" (TCP; the only account
#                                        reachable over the network)
#   tests/services/mariadb.sh start DIR OWNER_PID -> the same, and once that process is gone (a
#                                        test that crashed) the server is stopped and DIR removed
#   tests/services/mariadb.sh stop DIR  -> stops it
# Under root the server runs as the package's "mysql" account; DIR must then be reachable by it.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
mariadbd=/usr/sbin/mariadbd
[ -x "$mariadbd" ] || { echo "mariadb.sh: mariadbd not found (install mariadb-server)" >&2; exit 1; }

stop_server() {
  local pidfile="$1/my/pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  # Each server its own temporary folder: bootstraps running side by side in one /tmp trip over
  # each other's temporary tables.
  mkdir -p "$dir/my" "$dir/my/tmp"
  user_opt=()
  # The installer gives the account that runs it a socket login: root, or the caller.
  admin="$(id -un)"
  if [ "$(id -u)" = 0 ]; then
    chown mysql: "$dir/my" "$dir/my/tmp"
    user_opt=(--user=mysql)
  fi
  chmod 700 "$dir/my"
  mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/my/data" --tmpdir="$dir/my/tmp" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/my/install.log" 2>&1 ||
    { cat "$dir/my/install.log" >&2; exit 1; }
  port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  sock="$dir/my/sock"
  # Names are not resolved, so 127.0.0.1 never counts as "localhost" (whose root has no
  # password and is meant for the socket only).
  setsid "$mariadbd" --no-defaults "${user_opt[@]}" --datadir="$dir/my/data" --tmpdir="$dir/my/tmp" --port="$port" \
    --bind-address=127.0.0.1 --socket="$sock" --pid-file="$dir/my/pid" --skip-name-resolve \
    --log-error="$dir/my/server.log" --innodb-buffer-pool-size=32M --innodb-log-file-size=8M \
    --performance-schema=OFF >/dev/null 2>&1 </dev/null &
  for _ in $(seq 1 600); do
    if mariadb-admin --no-defaults -S "$sock" -u"$admin" ping >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  mariadb-admin --no-defaults -S "$sock" -u"$admin" ping >/dev/null 2>&1 ||
    { cat "$dir/my/server.log" >&2; exit 1; }
  password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  mariadb --no-defaults -S "$sock" -u"$admin" -e \
    "CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY '$password';
     GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;" ||
    { cat "$dir/my/server.log" >&2; exit 1; }
  printf '%s\n' "$port" >"$dir/my/port"
  owner="${3:-}"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      [ -d "$3/my" ] || exit 0
      "$2" stop "$3"; rm -rf "$3"' _ "$owner" "$here/$(basename "$0")" "$dir" \
      >/dev/null 2>&1 </dev/null &
  fi
  echo "$port $password"
  ;;
stop)
  stop_server "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2; exit 2
  ;;
esac
