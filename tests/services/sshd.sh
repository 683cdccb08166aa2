#!/usr/bin/env bash
# A throwaway OpenSSH server on loopback for tests of the whole binary.
#   tests/services/sshd.sh start DIR   -> prints the port; DIR holds the config, host key, log,
#                                         authorized_keys and a client key (DIR/id_client)
#   tests/services/sshd.sh stop DIR    -> stops it and the processes serving its connections
# Needs root. Logins: user vltest with key DIR/id_client or password vl-Test-pa55word.
# The C++ tests use the same setup through src/ssh/testing/sshd_fixture.h.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
user=vltest
password='vl-Test-pa55word'

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  chmod 755 "$dir"
  if [ -z "${CI:-}" ] && [ -z "${VL_TEST_SYSTEM_USER:-}" ]; then
    echo "sshd.sh: logins need the system user $user, which is created only where CI or VL_TEST_SYSTEM_USER is set (it changes the machine)" >&2
    exit 3
  fi
  (
    flock 9
    id -u "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user"
    echo "$user:$password" | chpasswd
    mkdir -p /run/sshd
  ) 9>/tmp/vl-ssh-fixture.lock
  [ -f "$dir/host_ed25519_key" ] || ssh-keygen -q -t ed25519 -N '' -C vl-test-host -f "$dir/host_ed25519_key"
  [ -f "$dir/id_client" ] || ssh-keygen -q -t ed25519 -N '' -C vl-test-client -f "$dir/id_client"
  cp "$dir/id_client.pub" "$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))  # a port in use makes sshd fail; then another is tried
    cat >"$dir/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
PermitRootLogin no
MaxStartups 200
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
UseDNS no
LogLevel VERBOSE
CFG
    : >"$dir/sshd.log"
    setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >>"$dir/sshd.log" 2>&1 &
    echo $! >"$dir/sshd.launcher.pid"
    for _ in $(seq 1 200); do
      if grep -q "Server listening on 127.0.0.1 port $port\." "$dir/sshd.log"; then
        echo "$port" >"$dir/port"
        echo "$port"
        exit 0
      fi
      kill -0 "$(cat "$dir/sshd.launcher.pid")" 2>/dev/null || break
      sleep 0.05
    done
    grep -q "Address already in use" "$dir/sshd.log" || { cat "$dir/sshd.log" >&2; exit 1; }
  done
  echo "sshd did not start: no free port" >&2
  exit 1
  ;;
stop)
  pidfile="$dir/sshd.launcher.pid"
  [ -f "$pidfile" ] || exit 0
  pid="$(cat "$pidfile")"
  # The connection processes first: once the listener is gone they are orphans.
  kids="$(ps -o pid= --ppid "$pid" 2>/dev/null || true)"
  kill "$pid" 2>/dev/null || true
  for k in $kids; do
    for g in $(ps -o pid= --ppid "$k" 2>/dev/null || true); do kill -KILL "$g" 2>/dev/null || true; done
    kill -KILL "$k" 2>/dev/null || true
  done
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile" "$dir/port"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
