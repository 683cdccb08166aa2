"""Smart HTTP git on loopback: `git http-backend` behind a small CGI front that demands Basic
credentials. Serves the bare repositories under ROOT; every request's path and whether it
carried an Authorization header are appended to DIR/requests.log, so tests can tell which
server saw the credentials. While a file DIR/hold exists, packs are not sent: a clone or fetch
waits half-way, as over a slow link.

    git_http.py DIR ROOT USER:PASSWORD   (writes the port to DIR/port once it listens)
"""
import base64
import http.server
import os
import subprocess
import sys
import time

state_dir, root, creds = sys.argv[1], sys.argv[2], sys.argv[3]
expected = "Basic " + base64.b64encode(creds.encode()).decode()
log_path = os.path.join(state_dir, "requests.log")
hold_path = os.path.join(state_dir, "hold")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_any(self):
        auth = self.headers.get("Authorization", "")
        with open(log_path, "a") as log:
            log.write("%s %s auth=%s\n" % (self.command, self.path, "yes" if auth else "no"))
        if auth != expected:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        # While DIR/hold exists, a fetch's pack is held back: the client waits mid-clone.
        while path.endswith("/git-upload-pack") and os.path.exists(hold_path):
            time.sleep(0.05)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": creds.split(":", 1)[0],
            "REMOTE_ADDR": "127.0.0.1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(state_dir, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(state_dir, "port.tmp"), os.path.join(state_dir, "port"))
server.serve_forever()
