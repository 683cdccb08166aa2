#!/usr/bin/env bash
# Smart HTTP git on loopback for tests: `git http-backend` behind a small CGI front
# (git_http.py beside this script) that answers 401 unless the request carries Basic
# credentials for USER:PASSWORD.
#   tests/services/git_http.sh start DIR ROOT USER:PASSWORD -> prints the port; serves the bare
#                                     repositories under ROOT as http://127.0.0.1:PORT/<name>;
#                                     DIR/requests.log lists each request and whether it carried
#                                     an Authorization header; while DIR/hold exists, packs
#                                     are held back (a clone waits half-way)
#   tests/services/git_http.sh stop DIR -> stops it
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR ROOT USER:PASSWORD | stop DIR" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

case "$cmd" in
start)
  root="${3:?ROOT}"
  creds="${4:?USER:PASSWORD}"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  rm -f "$dir/port"
  setsid /usr/bin/python3 "$here/git_http.py" "$dir" "$root" "$creds" >"$dir/git_http.log" 2>&1 </dev/null &
  echo $! >"$dir/git_http.pid"
  for _ in $(seq 1 200); do
    if [ -f "$dir/port" ]; then cat "$dir/port"; echo; exit 0; fi
    kill -0 "$(cat "$dir/git_http.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "git_http did not start:" >&2
  cat "$dir/git_http.log" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/git_http.pid" ]; then
    kill "$(cat "$dir/git_http.pid")" 2>/dev/null || true
    rm -f "$dir/git_http.pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR ROOT USER:PASSWORD | stop DIR" >&2
  exit 2
  ;;
esac
