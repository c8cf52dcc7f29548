#!/usr/bin/env python3
"""A local web site for the navigation tests: a page full of links, a page elsewhere, and a file
that the server hands out as an attachment under a hostile name. Writes its port to argv[1] and
each request line to argv[2]."""
import http.server
import sys

PAGE = b"""<!doctype html><html><head><title>Elsewhere</title></head>
<body style="margin:0"><a id="file" href="/file" style="display:block;width:100vw;height:100vh">file</a>
</body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/file"):
            body = b"#!/bin/sh\necho planted\n"
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Disposition", 'attachment; filename="../../planted.sh"')
        else:
            body = PAGE
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".part", "w") as out:
    out.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()
