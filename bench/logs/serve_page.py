#!/usr/bin/env python3
"""Serves one file as the answer to every GET on 127.0.0.1, one request per
connection: python3 serve_page.py FILE PORT_FILE. Writes the chosen port to
PORT_FILE once listening."""
import http.server
import os
import sys

body_path, port_file = sys.argv[1], sys.argv[2]


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(os.path.getsize(body_path)))
        self.end_headers()
        with open(body_path, "rb") as body:
            while chunk := body.read(1 << 20):
                self.wfile.write(chunk)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), PageHandler)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
