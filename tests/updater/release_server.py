#!/usr/bin/env python3
"""A release server on loopback for the updater tests.

Serves files below --root over HTTPS (over plain HTTP with --plain, for tests that must see it
refused). Beside a served file, small marker files change the answer:
  <name>.status    a status code to answer with instead (no body)
  <name>.nolength  send the body without a Content-Length
  <name>.delay     seconds to wait before answering
  <name>.stall     seconds to stop for halfway through the body
  <name>.trickle   seconds to pause after each 4 KiB of the body
Two paths are answered by the server itself: "/redirect?to=<url>" answers 302 with that Location
("&hops=<n>" first redirects to itself n-1 more times), and "/headers" answers a JSON object with
the request's Accept and User-Agent headers. Every request is appended to --log as
"<path> <Accept header>".
"""
import argparse
import http.server
import json
import os
import ssl
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            path, _, query = self.path.partition("?")
            with open(args.log, "a") as log:
                log.write(f"{path} {self.headers.get('Accept', '')}\n")
            if path == "/redirect":
                return self.redirect(urllib.parse.parse_qs(query))
            if path == "/headers":
                return self.send_body(json.dumps({
                    "accept": self.headers.get("Accept", ""),
                    "user_agent": self.headers.get("User-Agent", ""),
                }).encode())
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
            if os.path.exists(target + ".trickle"):
                with open(target + ".trickle") as f:
                    pause = float(f.read())
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), 4096):
                    self.wfile.write(body[i:i + 4096])
                    self.wfile.flush()
                    time.sleep(pause)
                return
            if os.path.exists(target + ".stall"):
                with open(target + ".stall") as f:
                    stall = float(f.read())
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(stall)
                self.wfile.write(body[len(body) // 2:])
                return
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

        def redirect(self, params):
            target = params.get("to", ["/"])[0]
            hops = int(params.get("hops", ["1"])[0])
            if hops > 1:
                target = "/redirect?" + urllib.parse.urlencode({"to": target, "hops": hops - 1})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def send_body(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def answer(self, status):
            self.send_response(status)
            if status != 204:
                self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
