#!/usr/bin/env bash
# A throwaway OpenVPN server (Debian's openvpn) on 127.0.0.1 for tests: certificates made here
# with openssl, user name and password accepted and recorded by a verify script.
#   tests/services/openvpn.sh start DIR [PASSWORD] -> prints "PORT CA_FILE"; each sign-in that
#       reaches the server leaves what the client sent (user name and password, one per line) in
#       DIR/arrived.txt; with PASSWORD, a sign-in with another password is refused (the client
#       reads AUTH_FAILED)
#   tests/services/openvpn.sh stop DIR  -> stops it
# OpenVPN checks passwords only in server mode, and server mode wants a tun device: run this
# inside a network namespace of the test's own (the device is made there and goes with it), as
# an account that may make one.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
password="${3:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
server=/usr/sbin/openvpn
[ -x "$server" ] || { echo "openvpn.sh: $server not found (install openvpn)" >&2; exit 1; }

stop_server() {
  local pidfile="$1/server.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmora vpn test CA" \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=vpn.test" -keyout server.key \
      -out server.csr 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -out server.pem 2>/dev/null
  )
  cat >"$dir/verify.sh" <<VERIFY
#!/bin/sh
cat "\$1" >"$dir/arrived.txt"
VERIFY
  if [ -n "$password" ]; then
    printf '%s\n' "$password" >"$dir/password.txt"
    cat >>"$dir/verify.sh" <<VERIFY
[ "\$(sed -n 2p "\$1")" = "\$(cat "$dir/password.txt")" ]
VERIFY
  fi
  chmod 0755 "$dir/verify.sh"
  port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  # No address on the device and no routes: nothing but the sign-in is wanted.
  "$server" --mode server --tls-server --dev tun --dev-type tun --ifconfig-noexec \
    --route-noexec --local 127.0.0.1 --port "$port" --proto udp --ca "$dir/ca.pem" \
    --cert "$dir/server.pem" --key "$dir/server.key" --dh none --verify-client-cert none \
    --auth-user-pass-verify "$dir/verify.sh" via-file --script-security 2 \
    --writepid "$dir/server.pid" --log "$dir/server.log" --verb 3 --daemon
  for _ in $(seq 1 100); do
    if grep -q "Initialization Sequence Completed" "$dir/server.log" 2>/dev/null; then
      echo "$port $dir/ca.pem"
      exit 0
    fi
    sleep 0.05
  done
  cat "$dir/server.log" >&2 || true
  stop_server "$dir"
  exit 1
  ;;
stop)
  stop_server "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
