#!/usr/bin/env python3
"""An HTTP(S) server that misbehaves on request, for the fault tests.

Every request is appended to the log file (one JSON object per line: method, target) before it
is answered. Routes file: {"<path without query>": route}, re-read for every request; a route is
one of
  {"body": "<text>", "status": 200, "type": "<content type>"}  a normal answer
  {"file": "<path>"}                     a file's bytes
  {"redirect": "<url>"}                  302 to the address
  {"stall": true}                        reads the request and never answers
  {"endless": true}                      200 with no length, then bytes until the client leaves
  {"announce": <n>}                      200 announcing <n> bytes, then bytes until the client leaves
Unknown paths answer 404. Without --cert the server speaks plain HTTP.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading

LOG_LOCK = threading.Lock()


def make_handler(routes_file, log_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def do_GET(self):
            with LOG_LOCK:
                with open(log_file, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"method": self.command, "target": self.path}) + "\n")
            try:
                with open(routes_file, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path.split("?", 1)[0])
            try:
                self.answer(route)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def answer(self, route):
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if route.get("stall"):
                # Holds the connection open, answering nothing, until the client gives up.
                self.connection.settimeout(None)
                while self.connection.recv(1024):
                    pass
                return
            if "redirect" in route:
                self.send_response(302)
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if route.get("endless") or "announce" in route:
                self.send_response(200)
                if "announce" in route:
                    self.send_header("Content-Length", str(route["announce"]))
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"{\"version\": \"9.9.9\", \"notes\": \"" + b"z" * 65536
                while True:
                    self.wfile.write(chunk)
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            if "type" in route:
                self.send_header("Content-Type", route["type"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.routes, args.log))
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    # Written under another name and renamed, so that the test never reads half a number.
    partial = args.port_file + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(partial, args.port_file)
    # Ends on its own should the test that started it die without stopping it.
    threading.Timer(600, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
