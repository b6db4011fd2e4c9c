#!/usr/bin/env python3
"""A loopback OCI registry that keeps nothing, for the packing benchmark.

    registry_sink.py CERT KEY PORT_FILE

Serves HTTPS on 127.0.0.1 with the given certificate and writes its port to
PORT_FILE. It answers the platform's registry-token request, reports every
blob absent, accepts monolithic uploads (reading every byte and checking it
against the digest in the URL, so a short or wrong body fails the push) and
manifest puts. The bench's client thus runs its whole static push path.
"""
import hashlib
import http.server
import os
import ssl
import sys
import urllib.parse

CHUNK = 1 << 20


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/v1/registry/token"):
            self.answer(200, b'{"token":"bench"}', [("Content-Type", "application/json")])
        else:
            self.answer(404)

    def do_HEAD(self):
        self.answer(404)

    def do_POST(self):
        self.answer(202, headers=[("Location", "/v2/bench/site/blobs/uploads/one")])

    def do_PUT(self):
        remaining = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, CHUNK))
            if not chunk:
                break
            digest.update(chunk)
            remaining -= len(chunk)
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        wanted = query.get("digest", [None])[0]
        if remaining or (wanted is not None and wanted != "sha256:" + digest.hexdigest()):
            self.answer(400, b"digest mismatch")
        else:
            self.answer(201)


def main():
    cert, key, port_file = sys.argv[1:4]
    server = http.server.HTTPServer(("127.0.0.1", 0), Sink)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
