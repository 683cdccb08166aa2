#!/usr/bin/env bash
# A throwaway SMTP server (Debian's python3-aiosmtpd) on loopback for tests.
#   tests/services/smtpd.sh start DIR  -> prints "STARTTLS_PORT PLAIN_PORT TLSFIRST_PORT
#                                        SMTPS_HOST" (SMTPS_HOST: the address whose port 465
#                                        speaks TLS, or "-"); DIR holds a test CA (DIR/ca.pem),
#                                        the server certificate it signed (127.0.0.1, 127.0.0.3,
#                                        localhost), the received mails
#                                        (DIR/mail/<n>.eml) and DIR/auth.log
#   tests/services/smtpd.sh start DIR smtps -> the same, with the port 465 server when it can be
#                                        had
#   tests/services/smtpd.sh stop DIR   -> stops it
# smtpd.py beside this script says what each of the three servers does.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [ ! -f "$dir/server.pem" ]; then
    (
      cd "$dir"
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmora test CA" \
        -keyout ca.key -out ca.pem 2>/dev/null
      openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
        -out server.csr 2>/dev/null
      printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.3,DNS:localhost\n' >san.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.pem 2>/dev/null
    )
  fi
  rm -f "$dir/ports"
  # Debian's own interpreter: the package installs the module for it alone.
  setsid /usr/bin/python3 "$here/smtpd.py" "$dir" "${3:-}" >"$dir/smtpd.log" 2>&1 </dev/null &
  echo $! >"$dir/smtpd.pid"
  for _ in $(seq 1 200); do
    if [ -f "$dir/ports" ]; then cat "$dir/ports"; exit 0; fi
    kill -0 "$(cat "$dir/smtpd.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "smtpd did not start:" >&2
  cat "$dir/smtpd.log" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/smtpd.pid" ]; then
    pid="$(cat "$dir/smtpd.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/smtpd.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2; exit 2
  ;;
esac
