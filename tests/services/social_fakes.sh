#!/usr/bin/env bash
# Loopback fakes of Facebook and Sign in with Apple for tests (social_fakes.mjs).
#   tests/services/social_fakes.sh start DIR APPLE_P8_PATH  -> prints "PORT"
#   tests/services/social_fakes.sh stop DIR                -> stops it
# social_fakes.mjs beside this script holds their accounts and credentials.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR APPLE_P8_PATH | stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

case "$cmd" in
start)
  mkdir -p "$dir"
  node "$here/social_fakes.mjs" "${3:-}" >"$dir/out" 2>"$dir/err" &
  echo $! >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/out" ]; then head -n1 "$dir/out"; exit 0; fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then cat "$dir/err" >&2; exit 1; fi
    sleep 0.05
  done
  echo "social fakes did not start" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
*)
  echo "usage: $0 start DIR APPLE_P8_PATH | stop DIR" >&2
  exit 2
  ;;
esac
