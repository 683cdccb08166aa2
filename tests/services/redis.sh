#!/usr/bin/env bash
# A throwaway Redis server (Debian's redis-server) on 127.0.0.1 for tests, with a password.
#   tests/services/redis.sh start DIR MODE [OWNER_PID] -> prints "PORT PASSWORD" (MODE plain or
#       nounlink) or "PORT PASSWORD CA_FILE" (MODE tls)
#     plain     a plain TCP port
#     nounlink  the same, with UNLINK renamed away (as servers older than 4.0 lack it)
#     tls       a TLS port only, its certificate signed by a test CA made here (CA_FILE)
#   With OWNER_PID the server is stopped and DIR removed once that process is gone (a test that
#   crashed).
#   tests/services/redis.sh stop DIR -> stops it
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR MODE [OWNER_PID] | stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
server=/usr/bin/redis-server
[ -x "$server" ] || { echo "redis.sh: redis-server not found (install redis-server)" >&2; exit 1; }

stop_server() {
  local pidfile="$1/redis/pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
  mode="${3:-plain}"
  owner="${4:-}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  rd="$dir/redis"
  mkdir -p "$rd"
  password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  extra=""
  ca=""
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    case "$mode" in
    plain) listen="port $port" ;;
    nounlink)
      listen="port $port"
      extra='rename-command UNLINK ""'
      ;;
    tls)
      if [ ! -f "$rd/server.pem" ]; then
        (
          cd "$rd"
          openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmora redis test CA" \
            -keyout ca.key -out ca.pem 2>/dev/null
          openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
            -out server.csr 2>/dev/null
          printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
          openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile san.ext -out server.pem 2>/dev/null
        )
      fi
      listen="port 0
tls-port $port
tls-cert-file $rd/server.pem
tls-key-file $rd/server.key
tls-ca-cert-file $rd/ca.pem
tls-auth-clients no"
      ca="$rd/ca.pem"
      ;;
    *) echo "redis.sh: unknown mode $mode (plain, nounlink or tls)" >&2; exit 2 ;;
    esac
    cat >"$rd/redis.conf" <<CONF
bind 127.0.0.1
$listen
$extra
dir $rd
pidfile $rd/pid
logfile $rd/server.log
daemonize no
save ""
appendonly no
databases 16
requirepass $password
CONF
    : >"$rd/server.log"
    setsid "$server" "$rd/redis.conf" >"$rd/stdout.log" 2>&1 </dev/null &
    launcher=$!
    printf '%s\n' "$launcher" >"$rd/pid"
    ok=0
    for _ in $(seq 1 200); do
      if grep -q "Ready to accept connections" "$rd/server.log" 2>/dev/null; then
        ok=1
        break
      fi
      kill -0 "$launcher" 2>/dev/null || break
      sleep 0.05
    done
    [ $ok = 1 ] && break
    stop_server "$dir"
    # A port taken between the pick and the bind: another round with another port.
    grep -q "Address already in use" "$rd/server.log" 2>/dev/null || {
      cat "$rd/stdout.log" "$rd/server.log" >&2 2>/dev/null || true
      exit 1
    }
  done
  [ $ok = 1 ] || { cat "$rd/server.log" >&2; exit 1; }
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      [ -d "$3/redis" ] || exit 0
      "$2" stop "$3"; rm -rf "$3"' _ "$owner" "$here/$(basename "$0")" "$dir" \
      >/dev/null 2>&1 </dev/null &
  fi
  if [ -n "$ca" ]; then echo "$port $password $ca"; else echo "$port $password"; fi
  ;;
stop)
  stop_server "$dir"
  ;;
*)
  echo "usage: $0 start DIR MODE [OWNER_PID] | stop DIR" >&2; exit 2
  ;;
esac
