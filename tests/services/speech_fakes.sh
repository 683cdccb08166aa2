#!/usr/bin/env bash
# Loopback fakes of the model-list and speech services (speech_fakes.mjs) for tests.
#   tests/services/speech_fakes.sh start DIR [KEY]  -> prints "PORT"
#   tests/services/speech_fakes.sh stop DIR         -> stops it
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR [KEY] | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/speech_fakes.mjs" "${3:-}"
fi
exec "$here/node_service.sh" "$1" "$2"
