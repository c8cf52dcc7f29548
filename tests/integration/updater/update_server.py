#!/usr/bin/env python3
"""A small HTTPS server for the updater's tests.

It answers from a routes file that the test rewrites between cases and appends every request it
receives to a log file (one JSON object per line: method, target, headers) before answering, so
that a test can count and inspect the requests after its client has returned.

Routes file: {"<path without query>": {"status": 200, "file": "<path>" | "body": "<text>",
"content_length": true}}. Unknown paths answer 404.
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
        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def do_GET(self):
            with LOG_LOCK:
                with open(log_file, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"method": self.command, "target": self.path,
                                          "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
            try:
                with open(routes_file, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path.split("?", 1)[0])
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode("utf-8")
            self.send_response(route.get("status", 200))
            if route.get("content_length", True):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            # Sent in pieces so that the client sees more than one chunk.
            for start in range(0, len(body), 16384):
                self.wfile.write(body[start:start + 16384])
                self.wfile.flush()

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0, help="the port to listen on (0: any free one)")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args.routes, args.log))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    # Written under another name and renamed, so that the test never reads half a number.
    partial = args.port_file + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(partial, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
