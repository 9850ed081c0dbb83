#!/usr/bin/env python3
"""The release server the test shells look for: HTTPS on a fixed loopback port, with the
certificate of the build's test CA, serving the files below --root.

Installers (".run") go out in small pieces with a pause between them, so that the page's
download progress can be watched. Every request is appended to --log as "<path>".
"""
import argparse
import http.server
import os
import ssl
import time

PIECE = 256 * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--seconds-per-installer", type=float, default=3.0)
    args = parser.parse_args()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with open(args.log, "a") as log:
                log.write(path + "\n")
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not target.startswith(root + os.sep) or not os.path.isfile(target):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(target, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json" if target.endswith(".json")
                             else "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not target.endswith(".run"):
                self.wfile.write(body)
                return
            pieces = max(1, (len(body) + PIECE - 1) // PIECE)
            pause = args.seconds_per_installer / pieces
            for i in range(0, len(body), PIECE):
                self.wfile.write(body[i:i + PIECE])
                self.wfile.flush()
                time.sleep(pause)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
