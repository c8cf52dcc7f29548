#!/usr/bin/env python3
"""A small HTTPS server for the shell's HTTP client tests.

Usage: tls_server.py WORKDIR HOST [HOST...]

Makes a throw-away certificate authority and a server certificate for the given host names in
WORKDIR (ca.pem is the file the client must trust), listens on 127.0.0.1 on a free port, and
writes WORKDIR/port once it accepts connections (WORKDIR/pid holds its process id). Every request
it reads is appended to WORKDIR/requests.log as "METHOD PATH HOST".

GET /stream    256000 bytes (byte i is i % 251) written in 4 pieces with pauses between them.
GET /small     "ok".
GET /stall     answers "late" only STALL_SECONDS after the request arrived.
GET /endless   a body that never ends; "closed /endless" is logged once the client goes away.
GET|POST /echo the request body back; X-Test comes back as X-Test-Echo, the method as X-Method.
GET|POST /redirect?status=N&to=URL   answers N with Location: URL.

A second, plain-HTTP listener (its port in WORKDIR/plain_port) answers nothing but a 404 and logs
each request as "plain METHOD PATH HOST".
"""
import http.server
import os
import urllib.parse
import ssl
import subprocess
import sys
import threading
import time

STREAM_SIZE = 256000
STREAM_PIECES = 4
SERVER_LIFETIME = 300
STALL_SECONDS = 25


def make_certificates(workdir, hosts):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=workdir, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Shell Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + hosts[0])
    with open(os.path.join(workdir, "server.ext"), "w") as ext:
        ext.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n")
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def main():
    workdir, hosts = sys.argv[1], sys.argv[2:]
    make_certificates(workdir, hosts)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self):
            with log_lock, open(os.path.join(workdir, "requests.log"), "a") as log:
                log.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Host", "")))

        def log_line(self, text):
            with log_lock, open(os.path.join(workdir, "requests.log"), "a") as log:
                log.write(text + "\n")

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def common(self, body):
            path, _, query = self.path.partition("?")
            if path == "/echo":
                self.answer(201 if self.command == "POST" else 200, body,
                            [("Content-Type", self.headers.get("Content-Type", "application/octet-stream")),
                             ("X-Test-Echo", self.headers.get("X-Test", "")), ("X-Method", self.command),
                             ("X-Authorization", self.headers.get("Authorization", ""))])
            elif path == "/redirect":
                params = urllib.parse.parse_qs(query)
                self.answer(int(params["status"][0]), b"moved", [("Location", params["to"][0])])
            else:
                self.send_error(404)

        def do_GET(self):
            self.record()
            if self.path == "/small":
                self.answer(200, b"ok")
                return
            if self.path == "/stall":
                time.sleep(STALL_SECONDS)
                try:
                    self.answer(200, b"late")
                except OSError:
                    pass
                return
            if self.path == "/endless":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 40))
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(bytes(65536))
                except OSError:
                    self.log_line("closed /endless")
                return
            if self.path != "/stream":
                self.common(b"")
                return
            body = bytes(i % 251 for i in range(STREAM_SIZE))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("X-Test-Echo", self.headers.get("X-Test", ""))
            self.end_headers()
            piece = len(body) // STREAM_PIECES
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(0.3)

        def do_POST(self):
            self.record()
            self.common(self.body())

    class PlainHandler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_any(self):
            with log_lock, open(os.path.join(workdir, "requests.log"), "a") as log:
                log.write("plain %s %s %s\n" % (self.command, self.path, self.headers.get("Host", "")))
            self.send_error(404)

        do_GET = do_POST = do_any

    class Server(http.server.ThreadingHTTPServer):
        # Many requests held open at once must not wait in a short accept queue.
        request_queue_size = 512
        daemon_threads = True

    plain = Server(("127.0.0.1", 0), PlainHandler)
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    with open(os.path.join(workdir, "plain_port"), "w") as f:
        f.write(str(plain.server_address[1]))

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(workdir, "pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(os.path.join(workdir, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(workdir, "port.tmp"), os.path.join(workdir, "port"))
    # A test that dies without stopping the server must not leave it behind for long.
    threading.Timer(SERVER_LIFETIME, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
