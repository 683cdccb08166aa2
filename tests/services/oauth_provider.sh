#!/usr/bin/env bash
# A throwaway OAuth 2.0 server for client credentials (npm oidc-provider) on loopback for tests.
#   tests/services/oauth_provider.sh start DIR  -> prints "PORT"
#   tests/services/oauth_provider.sh stop DIR   -> stops it
# oauth_provider.mjs beside this script holds its clients.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/oauth_provider.mjs"
fi
exec "$here/node_service.sh" "$1" "$2"
