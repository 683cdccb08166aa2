# Shared by the panel benchmarks: starts the panel on a free loopback port with a fresh data
# directory and cleans up on every way out. Source it after setting `bin`.
#
#   start_panel            sets panel_pid, panel_port and panel (the base URL); the words of
#                          the array panel_env (NAME=value) are exported to the panel
#   machine_load           "load 1.23/4.56 on N cores": the 1- and 5-minute load averages
#   panel_threads / panel_rss_mb   the panel's thread count and resident memory now

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing $1 ($2)" >&2; exit 1; }; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")
panel_pid=
panel_env=()
extra_cleanup=()
cleanup() {
  local c
  for c in "${extra_cleanup[@]}"; do eval "$c" || true; done
  if [[ -n $panel_pid ]]; then
    kill -TERM "$panel_pid" 2>/dev/null || true
    wait "$panel_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_panel() {
  panel_port=$(python3 -c '
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$work/data"
  (
    cd "$work/data"
    for v in $(compgen -e | grep '^VL_' || true); do unset "$v"; done
    export VL_MODE=offline VL_DATA_DIR="$work/data" VL_NO_BROWSER=1
    for v in "${panel_env[@]}"; do export "$v"; done
    exec "$bin" -addr "127.0.0.1:$panel_port"
  ) >"$work/panel.log" 2>&1 &
  panel_pid=$!
  panel=http://127.0.0.1:$panel_port
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null "$panel/api/ping" 2>/dev/null && return 0
    if ! kill -0 "$panel_pid" 2>/dev/null; then
      echo "the panel exited while starting:" >&2
      cat "$work/panel.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "the panel does not answer /api/ping" >&2
  cat "$work/panel.log" >&2
  exit 1
}

panel_threads() { awk '/^Threads:/ {print $2}' "/proc/$panel_pid/status"; }
panel_rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$panel_pid/status"; }
machine_load() { awk -v n="$(nproc)" '{printf "load %s/%s on %d cores", $1, $2, n}' /proc/loadavg; }
