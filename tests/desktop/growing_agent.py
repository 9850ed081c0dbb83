"""A stand-in agent on the fixed port whose job list grows at the top: each SIGUSR1 puts one new
job before the others, as a print arriving while the user works in the list.

    growing_agent.py <port>
"""

import json
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE_ORIGIN = "norvanta://localhost"
NAME = "Growing bench"

lock = threading.Lock()
jobs = []


def job(n):
    return {"_id": f"grow-{n:04d}", "state": "done", "synced": True, "svg_available": False,
            "pdf_path": f"/tmp/grow-{n:04d}.pdf", "template_name": f"Shelf label {n}",
            "printer": "Zebra", "requested_copies": 1, "date": "2026-01-02T03:04:05Z"}


def prepend():
    with lock:
        jobs.insert(0, job(len(jobs) + 1))


for _ in range(3):
    prepend()


def routes():
    with lock:
        page = {"jobs": list(jobs), "page": 1, "pageSize": 20, "total": len(jobs)}
    return {
        "/health": {"product": "norvanta-label-agent", "generation": 2, "status": "ok"},
        "/status": {"agent": {"state": "ACTIVE", "name": NAME, "uptime": 120}},
        "/jobs": page,
        "/refresh/jobs": page,
        "/getPrinters": [],
        "/logs/recent": {"file": "grow.log", "data": "grow\n"},
        "/retrieveConfig": {"agent_name": NAME, "loglevel": "info"},
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        route = routes().get(self.path.split("?", 1)[0])
        code, body = (200, route) if route is not None else (404, {"error": "not here"})
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Accept")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_OPTIONS = _answer


if __name__ == "__main__":
    signal.signal(signal.SIGUSR1, lambda *_: prepend())
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()
