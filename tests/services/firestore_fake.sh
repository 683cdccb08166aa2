#!/usr/bin/env bash
# A loopback fake of the Firestore REST API with its token endpoints, for tests.
#   tests/services/firestore_fake.sh start DIR  -> prints "PORT"; DIR/service_account.json and
#                                                 DIR/authorized_user.json name its /token
#   tests/services/firestore_fake.sh stop DIR   -> stops it
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -n "${1:-}" ] && [ -n "${2:-}" ] || { echo "usage: $0 start DIR | stop DIR" >&2; exit 2; }
if [ "$1" = start ]; then
  exec "$here/node_service.sh" start "$2" "$here/firestore_fake.mjs" "$2"
fi
exec "$here/node_service.sh" "$1" "$2"
