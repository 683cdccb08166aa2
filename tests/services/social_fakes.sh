#!/usr/bin/env bash
# Loopback fakes of Facebook and Sign in with Apple for tests (social_fakes.mjs).
#   tests/services/social_fakes.sh start DIR APPLE_P8_PATH  -> prints "PORT"
#   tests/services/social_fakes.sh stop DIR                -> stops it
# social_fakes.mjs beside this script holds their accounts and credentials.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR APPLE_P8_PATH | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/social_fakes.mjs" "${3:-}"
fi
exec "$here/node_service.sh" "$1" "$2"
