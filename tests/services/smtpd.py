"""A throwaway SMTP server (Debian's aiosmtpd) on loopback for tests.

Three servers share one folder and keep every message raw as DIR/mail/<n>.eml:
  starttls: offers STARTTLS, accepts AUTH only over TLS and then requires it;
  plain:    offers no STARTTLS and accepts AUTH in the clear;
  tlsfirst: speaks TLS from the first byte.
The starttls and plain servers listen on 127.0.0.1 and 127.0.0.2 at one port each. Where the
process may bind it (as root) and the third argument is "smtps", a second tlsfirst server listens on port 465 of 127.0.0.3, the
port where clients switch to TLS from the first byte by themselves. Every AUTH attempt is
appended to DIR/auth.log as "<server> <login>". The ports are written to DIR/ports as
"STARTTLS_PORT PLAIN_PORT TLSFIRST_PORT SMTPS_HOST" once every server answers, SMTPS_HOST being
127.0.0.3 or "-" when port 465 could not be had.
"""
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

folder = sys.argv[1]
mail_dir = os.path.join(folder, "mail")
os.makedirs(mail_dir, exist_ok=True)
lock = threading.Lock()
count = [0]


class Keeper:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            n = count[0]
        path = os.path.join(mail_dir, "%d.eml" % n)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(path + ".env", "w") as f:
            f.write("%s\n%s\n" % (envelope.mail_from, " ".join(envelope.rcpt_tos)))
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticator(name):
    def check(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode() if isinstance(auth_data.login, bytes) else auth_data.login
        password = auth_data.password
        if isinstance(password, bytes):
            password = password.decode()
        with lock:
            with open(os.path.join(folder, "auth.log"), "a") as f:
                f.write("%s %s\n" % (name, login))
        if password == "secret":
            return AuthResult(success=True)
        # Not handled here, so the server answers 535 itself.
        return AuthResult(success=False, handled=False)
    return check


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))

controllers = []
ports = []
for name in ("starttls", "plain", "tlsfirst"):
    port = free_port()
    hosts = ["127.0.0.1"] if name == "tlsfirst" else ["127.0.0.1", "127.0.0.2"]
    for host in hosts:
        kwargs = dict(auth_exclude_mechanism=["LOGIN"], authenticator=authenticator(name))
        if name == "starttls":
            kwargs.update(tls_context=ctx, auth_require_tls=True, require_starttls=True)
            c = Controller(Keeper(), hostname=host, port=port, **kwargs)
        elif name == "plain":
            kwargs.update(auth_require_tls=False)
            c = Controller(Keeper(), hostname=host, port=port, **kwargs)
        else:
            c = Controller(Keeper(), hostname=host, port=port, ssl_context=ctx,
                           server_hostname="127.0.0.1", **kwargs)
        c.start()
        controllers.append(c)
    ports.append(str(port))

# Port 465 on a loopback address of its own, so that several test programs can share it only
# one at a time: a busy port just leaves this server out.
smtps = "-"
try:
    if len(sys.argv) < 3 or sys.argv[2] != "smtps":
        raise OSError("not asked for")
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    probe.bind(("127.0.0.3", 465))
    probe.close()
    c = Controller(Keeper(), hostname="127.0.0.3", port=465, ssl_context=ctx,
                   server_hostname="127.0.0.3", auth_exclude_mechanism=["LOGIN"],
                   authenticator=authenticator("smtps"))
    c.start()
    controllers.append(c)
    smtps = "127.0.0.3"
except (OSError, RuntimeError):
    smtps = "-"
ports.append(smtps)

with open(os.path.join(folder, "ports.tmp"), "w") as f:
    f.write(" ".join(ports) + "\n")
os.rename(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports"))

done = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: done.set())
signal.signal(signal.SIGINT, lambda *_: done.set())
done.wait()
for c in controllers:
    c.stop()
