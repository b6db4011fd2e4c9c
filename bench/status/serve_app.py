"""Serves the two answers `tovak status` needs on loopback; writes its port to a file.

    serve_app.py PORT_FILE [CERT KEY]     (with a certificate and key: over HTTPS)
"""
import http.server
import json
import ssl
import sys

APPS = json.dumps([{"spec": {"name": "web"}, "metadata": {"id": "a1"}}]).encode()
APP = json.dumps({"metadata": {"id": "a1"}, "spec": {"replicas": 2, "image": "acme/web:1"},
                  "status": {"phase": "Running", "currentVersion": 7, "replicasReady": 2,
                             "url": "https://web.example"}}).encode()
ROUTES = {"/v1/projects/shop/apps": APPS, "/v1/projects/shop/apps/a1": APP}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body leave in separate writes; with Nagle's algorithm the
    # second would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_GET(self):
        body = ROUTES.get(self.path)
        self.send_response(200 if body else 404)
        body = body or b"{}"
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) == 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[1], "w") as port_file:
    port_file.write(str(server.server_address[1]))
server.serve_forever()
