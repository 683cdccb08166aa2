#!/usr/bin/env bash
# Loopback fakes of Firebase Cloud Messaging, Google's token endpoint and a push relay for tests
# (push_fakes.mjs).
#   tests/services/push_fakes.sh start DIR PUBLIC_KEY_PEM  -> prints "PORT"
#   tests/services/push_fakes.sh stop DIR                  -> stops it
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR PUBLIC_KEY_PEM | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/push_fakes.mjs" "${3:-}"
fi
exec "$here/node_service.sh" "$1" "$2"
