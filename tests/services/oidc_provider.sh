#!/usr/bin/env bash
# A throwaway OpenID Connect provider (npm oidc-provider) on loopback for tests.
#   tests/services/oidc_provider.sh start DIR REDIRECT_URI[,...]  -> prints "PORT"
#   tests/services/oidc_provider.sh stop DIR                      -> stops it
# oidc_provider.mjs beside this script holds its client and accounts.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR REDIRECT_URI | stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

case "$cmd" in
start)
  mkdir -p "$dir"
  node "$here/oidc_provider.mjs" "${3:-}" >"$dir/out" 2>"$dir/err" &
  echo $! >"$dir/pid"
  for _ in $(seq 1 200); do
    if [ -s "$dir/out" ]; then head -n1 "$dir/out"; exit 0; fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then cat "$dir/err" >&2; exit 1; fi
    sleep 0.05
  done
  echo "oidc provider did not start" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
*)
  echo "usage: $0 start DIR REDIRECT_URI | stop DIR" >&2
  exit 2
  ;;
esac
