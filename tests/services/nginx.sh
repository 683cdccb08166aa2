#!/usr/bin/env bash
# A throwaway nginx (Debian's nginx-light) on loopback for tests and benchmarks.
#   tests/services/nginx.sh start DIR  -> prints "HTTP_PORT TLS_PORT UNTRUSTED_PORT"; DIR holds
#                                        the configuration, the log, a test CA (DIR/ca.pem), a
#                                        server certificate it signed and an untrusted one
#   tests/services/nginx.sh stop DIR   -> stops it
# NGINX_WORKERS sets its number of worker processes (2 by default).
# On the plain port: /200 /204 /404 /503 answer that status, / answers 200, /redirect goes to
# /200, /loop redirects to itself, /hops4 reaches /200 after 4 redirects and /hops5 after 5,
# /cross redirects to /200 on the TLS port. The TLS ports serve the same paths with the
# certificate of the test CA (127.0.0.1, localhost) and with a self-signed one.
#   tests/services/nginx.sh start DIR EXTRA -> the same, with the file EXTRA added to every server
#                                        block (@HTTP@, @TLS@ and @UNTRUSTED@ replaced by the
#                                        ports); the plain port then also listens on 127.0.0.2
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
extra_file="${3:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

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
      printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >san.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.pem 2>/dev/null
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout untrusted.key \
        -out untrusted.pem 2>/dev/null
    )
  fi
  mkdir -p "$dir/tmp"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    base=$((20000 + RANDOM % 40000))
    http=$base tls=$((base + 1)) untrusted=$((base + 2))
    paths='
    location = / { return 200 "velmora test\n"; }
    location = /200 { return 200 "ok\n"; }
    location = /204 { return 204; }
    location = /404 { return 404; }
    location = /503 { return 503; }
    location = /redirect { return 302 /200; }
    location = /loop { return 302 /loop; }
    location = /hops5 { return 302 /hops4; }
    location = /hops4 { return 302 /hops3; }
    location = /hops3 { return 302 /hops2; }
    location = /hops2 { return 302 /hops1; }
    location = /hops1 { return 302 /200; }'
    extra='' extra_listen=''
    if [ -n "$extra_file" ]; then
      extra="$(sed -e "s/@HTTP@/$http/g" -e "s/@TLS@/$tls/g" -e "s/@UNTRUSTED@/$untrusted/g" \
        "$extra_file")"
      extra_listen="listen 127.0.0.2:$http;"
    fi
    cat >"$dir/nginx.conf" <<CFG
daemon off;
master_process on;
worker_processes ${NGINX_WORKERS:-2};
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$http backlog=4096;
    $extra_listen
    $paths
    $extra
    location = /cross { return 302 https://127.0.0.1:$tls/200; }
  }
  server {
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    $paths
    $extra
  }
  server {
    listen 127.0.0.1:$untrusted ssl;
    ssl_certificate $dir/untrusted.pem;
    ssl_certificate_key $dir/untrusted.key;
    $paths
    $extra
  }
}
CFG
    : >"$dir/error.log"
    setsid /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" </dev/null >>"$dir/error.log" 2>&1 &
    echo $! >"$dir/nginx.launcher.pid"
    for _ in $(seq 1 200); do
      if curl -s -o /dev/null "http://127.0.0.1:$http/" 2>/dev/null; then
        echo "$http $tls $untrusted" >"$dir/ports"
        echo "$http $tls $untrusted"
        exit 0
      fi
      kill -0 "$(cat "$dir/nginx.launcher.pid")" 2>/dev/null || break
      sleep 0.05
    done
    kill "$(cat "$dir/nginx.launcher.pid")" 2>/dev/null || true
    grep -q "Address already in use" "$dir/error.log" || { cat "$dir/error.log" >&2; exit 1; }
  done
  echo "nginx did not start: no free port" >&2
  exit 1
  ;;
stop)
  pidfile="$dir/nginx.launcher.pid"
  [ -f "$pidfile" ] || exit 0
  pid="$(cat "$pidfile")"
  kill -QUIT "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  pkill -KILL -P "$pid" 2>/dev/null || true
  rm -f "$pidfile" "$dir/ports"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
