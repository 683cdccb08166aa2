#!/usr/bin/env bash
# A throwaway OpenID Connect provider (npm oidc-provider) on loopback for tests.
#   tests/services/oidc_provider.sh start DIR REDIRECT_URI[,...]  -> prints "PORT"
#   tests/services/oidc_provider.sh stop DIR                      -> stops it
# oidc_provider.mjs beside this script holds its client and accounts.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR REDIRECT_URI | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/oidc_provider.mjs" "${3:-}"
fi
exec "$here/node_service.sh" "$1" "$2"
