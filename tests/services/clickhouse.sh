#!/usr/bin/env bash
# A throwaway ClickHouse server (Debian's clickhouse-server) on 127.0.0.1 for tests, HTTP only.
#   tests/services/clickhouse.sh start DIR -> prints "PORT PASSWORD": the HTTP port and the
#                                           password of the user "vl" (the only user)
#   tests/services/clickhouse.sh start DIR OWNER_PID -> the same, and once that process is gone
#                                           (a test that crashed) the server is stopped and DIR
#                                           removed
#   tests/services/clickhouse.sh stop DIR  -> stops it
# Under root the server runs as the package's "clickhouse" account; DIR must then be reachable.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"
server=/usr/sbin/clickhouse-server
[ -x "$server" ] || { echo "clickhouse.sh: clickhouse-server not found (install clickhouse-server)" >&2; exit 1; }

stop_server() {
  local pidfile="$1/ch/pid"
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

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  ch="$dir/ch"
  mkdir -p "$ch/data" "$ch/tmp" "$ch/user_files" "$ch/format_schemas"
  port="$(free_port)"
  tcp_port="$(free_port)"
  password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  cat >"$ch/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger>
    <level>warning</level>
    <log>$ch/server.log</log>
    <errorlog>$ch/server.err.log</errorlog>
    <console>0</console>
  </logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$port</http_port>
  <tcp_port>$tcp_port</tcp_port>
  <path>$ch/data/</path>
  <tmp_path>$ch/tmp/</tmp_path>
  <user_files_path>$ch/user_files/</user_files_path>
  <format_schema_path>$ch/format_schemas/</format_schema_path>
  <users_config>$ch/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>67108864</mark_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
</yandex>
XML
  cat >"$ch/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>1000000000</max_memory_usage></default></profiles>
  <users>
    <vl>
      <password_sha256_hex>$(printf '%s' "$password" | sha256sum | cut -d' ' -f1)</password_sha256_hex>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </vl>
  </users>
  <quotas><default></default></quotas>
</yandex>
XML
  run_as=()
  if [ "$(id -u)" = 0 ]; then
    chown -R clickhouse: "$ch"
    run_as=(runuser -u clickhouse --)
  fi
  # The server writes no pid file when it runs in the foreground: the script records the pid.
  setsid "${run_as[@]}" "$server" --config-file="$ch/config.xml" \
    >"$ch/stdout.log" 2>&1 </dev/null &
  launcher=$!
  if [ ${#run_as[@]} -eq 0 ]; then
    printf '%s\n' "$launcher" >"$ch/pid"
  fi
  ok=0
  for _ in $(seq 1 600); do
    if [ ! -s "$ch/pid" ]; then
      # No child yet is no error: the next round looks again.
      child="$(ps -o pid= --ppid "$launcher" 2>/dev/null | tr -d ' ' | head -n1 || true)"
      [ -n "$child" ] && printf '%s\n' "$child" >"$ch/pid"
    fi
    if [ -s "$ch/pid" ] && curl -sf "http://127.0.0.1:$port/ping" >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  if [ $ok != 1 ]; then
    cat "$ch/stdout.log" "$ch/server.err.log" >&2 2>/dev/null || true
    stop_server "$dir"
    kill "$launcher" 2>/dev/null || true
    exit 1
  fi
  owner="${3:-}"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      [ -d "$3/ch" ] || exit 0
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
