#!/usr/bin/env bash
# DynamoDB for tests: npm dynalite behind our signing-checking PartiQL front, on loopback.
#   tests/services/dynamo_front.sh start DIR [PAGE]  -> prints "FRONT_PORT DYNALITE_PORT"
#   tests/services/dynamo_front.sh stop DIR          -> stops it
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR [PAGE] | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/dynamo_front.mjs" "${3:-}"
fi
exec "$here/node_service.sh" "$1" "$2"
