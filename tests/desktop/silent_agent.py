"""A stand-in agent on the fixed port that can fall silent: it answers as a healthy agent until
SIGUSR1, then takes every connection and never answers it, until SIGUSR2 makes it answer again.

    silent_agent.py <port>
"""

import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_ORIGIN = "norvanta://localhost"
NAME = "Quiet bench"

answering = threading.Event()
answering.set()

ROUTES = {
    "/health": {"product": "norvanta-label-agent", "generation": 2, "status": "ok"},
    "/status": {"agent": {"state": "ACTIVE", "name": NAME, "uptime": 120, "tenantName": "Quiet"}},
    "/jobs": {"jobs": []},
    "/getPrinters": [],
    "/logs/recent": {"file": "quiet.log", "data": "quiet\n"},
    "/retrieveConfig": {"agent_name": NAME, "loglevel": "info"},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Accept")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _answer(self):
        # Silent: hold the connection open and say nothing, for as long as the silence lasts.
        answering.wait()
        route = ROUTES.get(self.path.split("?", 1)[0])
        if route is None:
            return self._send(404, b'{"error":"not here"}')
        self._send(200, json.dumps(route).encode())

    do_GET = do_POST = do_OPTIONS = _answer


if __name__ == "__main__":
    signal.signal(signal.SIGUSR1, lambda *_: answering.clear())
    signal.signal(signal.SIGUSR2, lambda *_: answering.set())
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()
