#!/usr/bin/env bash
# A Node.js test peer on loopback, run in the background with its files in DIR.
#   tests/services/node_service.sh start DIR MODULE.mjs [ARG]  -> prints the module's first line
#   tests/services/node_service.sh stop DIR                    -> stops it
# The module prints its port (and what else it offers) as its first line once it listens.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
usage="usage: $0 start DIR MODULE.mjs [ARG] | stop DIR"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "$usage" >&2; exit 2; }

case "$cmd" in
start)
  module="${3:-}"
  [ -n "$module" ] || { echo "$usage" >&2; exit 2; }
  mkdir -p "$dir"
  node "$module" "${4:-}" >"$dir/out" 2>"$dir/err" &
  echo $! >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/out" ]; then head -n1 "$dir/out"; exit 0; fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then cat "$dir/err" >&2; exit 1; fi
    sleep 0.05
  done
  echo "$(basename "$module") did not start" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
*)
  echo "$usage" >&2
  exit 2
  ;;
esac
