#!/usr/bin/env bash
# A scripted SQL Server speaking TDS 7.4 on 127.0.0.1 for tests (tds_fake.py beside this script
# says what it answers).
#   tests/services/tds_fake.sh start DIR -> prints "PORT"; DIR/script.json is read for every
#                                         connection, DIR/requests.jsonl and
#                                         DIR/unexpected.jsonl record what came in
#   tests/services/tds_fake.sh start DIR OWNER_PID -> the same, and once that process is gone
#                                         the fake is stopped and DIR removed
#   tests/services/tds_fake.sh stop DIR  -> stops it
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  [ -f "$dir/script.json" ] || echo '{"user": "", "password": "", "exchanges": []}' >"$dir/script.json"
  rm -f "$dir/port"
  setsid /usr/bin/python3 "$here/tds_fake.py" "$dir" >"$dir/fake.log" 2>&1 </dev/null &
  echo $! >"$dir/fake.pid"
  for _ in $(seq 1 200); do
    if [ -f "$dir/port" ]; then break; fi
    sleep 0.05
  done
  [ -f "$dir/port" ] || { cat "$dir/fake.log" >&2; exit 1; }
  owner="${3:-}"
  if [ -n "$owner" ]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
      [ -f "$3/fake.pid" ] || exit 0
      "$2" stop "$3"; rm -rf "$3"' _ "$owner" "$here/$(basename "$0")" "$dir" \
      >/dev/null 2>&1 </dev/null &
  fi
  cat "$dir/port"
  echo
  ;;
stop)
  if [ -f "$dir/fake.pid" ]; then
    kill "$(cat "$dir/fake.pid")" 2>/dev/null || true
    rm -f "$dir/fake.pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2; exit 2
  ;;
esac
