#!/usr/bin/env bash
# A throwaway IMAP server (Debian's dovecot-imapd) on loopback for tests, with its own
# configuration in DIR and nothing of the system's.
#   tests/services/dovecot.sh start DIR  -> prints "IMAPS_PORT PLAIN_PORT"; DIR holds a test CA
#                                          (DIR/ca.pem) and the server certificate it signed
#                                          (DNS name localhost only), and the maildirs of the
#                                          users in DIR/mail/<user>/Maildir
#   tests/services/dovecot.sh stop DIR   -> stops it
# Users (passwd-file, plain passwords): alice "secret", bob 'pa"ss\word'. Mail is stored as the
# unprivileged system user nobody. Needs root (dovecot's master process).
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  chmod 0755 "$dir"
  if [ ! -f "$dir/server.pem" ]; then
    (
      cd "$dir"
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velmora test CA" \
        -keyout ca.key -out ca.pem 2>/dev/null
      openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key \
        -out server.csr 2>/dev/null
      printf 'subjectAltName=DNS:localhost\n' >san.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile san.ext -out server.pem 2>/dev/null
    )
  fi
  printf '%s\n' 'alice:{PLAIN}secret' 'bob:{PLAIN}pa"ss\word' >"$dir/passwd"
  chmod 0644 "$dir/passwd"
  for user in alice bob; do
    mkdir -p "$dir/mail/$user/Maildir/new" "$dir/mail/$user/Maildir/cur" "$dir/mail/$user/Maildir/tmp"
  done
  chown -R nobody:nogroup "$dir/mail"
  mkdir -p "$dir/run" "$dir/state"
  for _ in 1 2 3 4 5; do
    imaps="$(free_port)"
    plain="$(free_port)"
    cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
instance_name = vl-test-dovecot-$imaps
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$dir/server.pem
ssl_key = <$dir/server.key
ssl_dh = </usr/share/dovecot/dh.pem
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/mail/%u
}
mail_location = maildir:~/Maildir
first_valid_uid = 1
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $plain
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $imaps
    ssl = yes
  }
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
EOF
    rm -f "$dir/dovecot.log"
    setsid /usr/sbin/dovecot -F -c "$dir/dovecot.conf" >"$dir/stdout.log" 2>&1 </dev/null &
    echo $! >"$dir/dovecot.pid"
    for _ in $(seq 1 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$imaps") 2>/dev/null; then
        echo "$imaps $plain"
        exit 0
      fi
      kill -0 "$(cat "$dir/dovecot.pid")" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL -- "-$(cat "$dir/dovecot.pid")" 2>/dev/null || true
    grep -q "Address already in use" "$dir/dovecot.log" "$dir/stdout.log" 2>/dev/null || break
  done
  echo "dovecot did not start:" >&2
  cat "$dir/stdout.log" "$dir/dovecot.log" >&2 2>/dev/null || true
  exit 1
  ;;
stop)
  if [ -f "$dir/dovecot.pid" ]; then
    pid="$(cat "$dir/dovecot.pid")"
    # The master leads its own session: the signal reaches its login, auth and imap processes
    # too, so none is left waiting for the others.
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$dir/dovecot.pid"
  fi
  # The maildirs belong to nobody; hand them back so the test's clean-up can remove them.
  [ -d "$dir/mail" ] && chown -R "$(id -u):$(id -g)" "$dir/mail" 2>/dev/null || true
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2; exit 2
  ;;
esac
