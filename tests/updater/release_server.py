#!/usr/bin/env python3
"""A release server on loopback for the updater tests.

Serves files below --root over HTTPS. Beside a served file, small marker files change the
answer: "<name>.status" holds a status code to answer with instead (no body), "<name>.nolength"
sends the body without a Content-Length, "<name>.delay" holds seconds to wait first. Every
request is appended to --log as "<path> <Accept header>".
"""
import argparse
import http.server
import os
import ssl
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with open(args.log, "a") as log:
                log.write(f"{path} {self.headers.get('Accept', '')}\n")
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not target.startswith(root + os.sep):
                return self.answer(403)
            if os.path.exists(target + ".delay"):
                with open(target + ".delay") as f:
                    time.sleep(float(f.read()))
            if os.path.exists(target + ".status"):
                with open(target + ".status") as f:
                    return self.answer(int(f.read()))
            if not os.path.isfile(target):
                return self.answer(404)
            with open(target, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if os.path.exists(target + ".nolength"):
                self.send_header("Connection", "close")
                self.end_headers()
                for i in range(0, len(body), 4096):
                    self.wfile.write(body[i:i + 4096])
                    self.wfile.flush()
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def answer(self, status):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
