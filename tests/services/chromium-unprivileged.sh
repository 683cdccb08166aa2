#!/usr/bin/env bash
# Debian's chromium for the PDF export tests, always as an unprivileged account: as root it
# would need --no-sandbox, which the panel never adds. Run as root, it copies the page into a
# folder of the "nobody" account, prints there as that account with the panel's own arguments
# (the profile and output paths moved into that folder) and copies the PDF to where the panel
# asked for it. Run as anyone else, it is chromium itself.
set -euo pipefail
browser="$(command -v chromium || command -v chromium-browser)"
if [ "$(id -u)" != 0 ]; then exec "$browser" "$@"; fi
work="$(mktemp -d /tmp/vl-pdf-user-XXXXXX)"
trap 'rm -rf "$work"' EXIT
chown nobody "$work"
out="" args=()
for a in "$@"; do
  case "$a" in
  --print-to-pdf=*) out="${a#--print-to-pdf=}"; args+=("--print-to-pdf=$work/report.pdf") ;;
  --user-data-dir=*) args+=("--user-data-dir=$work/profile") ;;
  file://*)
    page="${a#file://}"  # the test folders need no escapes
    install -o nobody -m 0644 "$page" "$work/page.html"
    args+=("file://$work/page.html") ;;
  *) args+=("$a") ;;
  esac
done
runuser -u nobody -- "$browser" "${args[@]}"
[ -z "$out" ] || [ ! -s "$work/report.pdf" ] || cp "$work/report.pdf" "$out"
