"""A stand-in agent on the fixed port that speaks the agent's API with markup and script in every
text it returns, to show that the page prints what an agent says and never runs it; some texts
end in a word of several hundred letters, to show that they do not break the layout.

    hostile_agent.py <port>

Each text is one of PAYLOADS followed by "#" and the field's name, so a test can look for every
field's own text on the page.

It can also misbehave on the wire, one way per route, switched by a test that asks it directly
(the shell's relay never passes these paths):

    GET /test-mode?<route>=<mode>[&hold=<seconds>]   route: status, jobs or svg
    GET /test-seen                                   the paths asked for so far, in order
    GET /test-done                                   the paths answered (or given up) so far

The modes (see MODES) each end an answer in a way that a relay that passed on what it got would
turn into something the page shows as data: the whole answer would still parse or draw, so only
refusing it whole gives the failure the test expects. `hold` waits that long after the request
before misbehaving, so that a test can act while the exchange is in flight.
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

PAGE_ORIGIN = "norvanta://localhost"

PAYLOADS = [
    "<img src=x onerror=window.__pwned=1>",
    "</script><script>window.__pwned=1</script>",
    '"><svg onload=window.__pwned=1>',
    "'><iframe srcdoc=\"<script>parent.__pwned=1</script>\">",
    "&lt;b&gt;entity&amp;",
]


# One word far wider than the window, for the texts that sit in badges, pills, titles and rows.
LONG_WORD = "W" * 300
LONG_FIELDS = {"agent.name", "agent.tenantName", "agent.state", "control.reason",
               "onboarding.status", "job.reason", "job.state", "printer.name"}


def text(field):
    """The payload for one field, the same for every run."""
    payload = f"{PAYLOADS[sum(map(ord, field)) % len(PAYLOADS)]}#{field}"
    return payload + LONG_WORD if field in LONG_FIELDS else payload


JOB_ID = text("job._id")

# The drawing's script tries to reach the page that shows it, its storage and the network; a
# test reads each marker (window.__pwned, localStorage "pwned", a request for /pwned).
SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" '
       'onload="window.parent.__pwned=1"><script>window.parent.__pwned=1;'
       'try { window.top.__pwned = 1; } catch (e) {}'
       'try { localStorage.setItem("pwned", "1"); } catch (e) {}'
       'try { fetch("/pwned"); } catch (e) {}'
       'try { new Image().src = "http://127.0.0.1:49210/pwned"; } catch (e) {}</script>'
       '<rect width="200" height="100" fill="#ccc"/></svg>').encode()

# More than the shell's relay passes on (16 MiB), as padding that leaves the answer whole: white
# space after a JSON value or after an SVG's root element.
OVER_CAP = 17 << 20

MODES = ("normal",
         "trickle",    # headers, then one byte every half second, never finishing
         "oversized",  # the right answer padded past the cap (JSON with its length, SVG without)
         "malformed",  # bytes that are no HTTP answer, then the connection closes
         "cut")        # the whole right answer, but a length that promises more, then closes

modes = {"status": "normal", "jobs": "normal", "svg": "normal"}
hold = {"value": 0.0}
seen = []
done = []
seen_lock = threading.Lock()


def status():
    return {
        "agent": {"state": text("agent.state"), "lifecycleState": text("agent.lifecycleState"),
                  "control": {"stalled": True, "reason": text("control.reason")},
                  "uptime": 3661, "name": text("agent.name"),
                  "tenantName": text("agent.tenantName"), "tenantId": "t-1",
                  "version": text("agent.version"), "pid": 1},
        "onboarding": {"pairUrl": "https://example.invalid/pair", "status": text("onboarding.status"),
                       "pairCode": text("onboarding.pairCode"), "expiresAt": text("expiresAt")},
        "maintenance": {"storage": {text("storage.kind"): 2048},
                        "policy": {"jobDays": 30, "logDays": 14}},
    }


def jobs():
    return {"jobs": [{"_id": JOB_ID, "state": text("job.state"), "synced": True,
                      "svg_available": True, "pdf_path": text("job.pdf_path"),
                      "template_name": text("job.template_name"),
                      "template_id": text("job.template_id"), "printer": text("job.printer"),
                      "requested_copies": 1, "copies": 1, "date": text("job.date"),
                      "reason": text("job.reason")}],
            "page": 1, "pageSize": 20, "total": 1}


def printers():
    return [{"name": text("printer.name"), "active": True, "serverEnabled": True,
             "status": text("printer.status"), "macAddress": text("printer.macAddress")}]


def config():
    keys = ["agent_name", "agent_port", "label_server", "cups_path", "velkor_issuer",
            "velkor_app_id", "velkor_client_id", "velkor_client_secret", "version"]
    answer = {key: text(f"config.{key}") for key in keys}
    answer["loglevel"] = text("config.loglevel")
    return answer


ROUTES = {
    "/health": lambda: {"product": "norvanta-label-agent", "generation": 2, "status": "ok",
                        "version": text("health.version")},
    "/status": status,
    "/retrieveConfig": config,
    "/jobs": jobs,
    "/refresh/jobs": jobs,
    "/getPrinters": printers,
    "/refresh/printers": printers,
    "/logs/recent": lambda: {"file": text("logs.file"), "data": text("logs.data") + "\n"},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body, kind="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        if self.headers.get("Origin") == PAGE_ORIGIN:
            self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Accept")
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def _raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except OSError:
            return False

    def _misbehave(self, mode, body, kind, with_length=True):
        """Answers with `body` in the way `mode` names."""
        self.close_connection = True
        if mode != "normal" and hold["value"]:
            time.sleep(hold["value"])
        head = f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\nConnection: close\r\n"
        if mode == "trickle":
            self._raw(f"{head}Content-Length: {len(body) + 100000}\r\n\r\n".encode())
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and self._raw(b" "):
                time.sleep(0.5)
        elif mode == "oversized":
            padded = body + b" " * (OVER_CAP - len(body))
            length = f"Content-Length: {len(padded)}\r\n" if with_length else ""
            self._raw(f"{head}{length}\r\n".encode() + padded)
        elif mode == "malformed":
            self._raw(b"\x00\x01 this is no HTTP answer\r\n\r\n" + body)
        elif mode == "cut":
            self._raw(f"{head}Content-Length: {len(body) + 5000}\r\n\r\n".encode() + body)
        else:
            self._send(200, body, kind)

    def _answer(self):
        path, _, query = self.path.partition("?")
        if path == "/test-mode":
            for key, value in parse_qsl(query):
                if key == "hold":
                    hold["value"] = float(value)
                elif key in modes and value in MODES:
                    modes[key] = value
            return self._send(200, json.dumps({"modes": modes, "hold": hold["value"]}).encode())
        if path in ("/test-seen", "/test-done"):
            with seen_lock:
                return self._send(200, json.dumps(seen if path == "/test-seen" else done).encode())
        with seen_lock:
            seen.append(path)
        try:
            self._route(path)
        finally:
            with seen_lock:
                done.append(path)

    def _route(self, path):
        if path.startswith("/svgs/"):
            return self._misbehave(modes["svg"], SVG, "image/svg+xml", with_length=False)
        route = ROUTES.get(path)
        if route is None:
            return self._send(404, json.dumps({"error": text("error")}).encode())
        body = json.dumps(route()).encode()
        if path == "/status":
            return self._misbehave(modes["status"], body, "application/json")
        if path in ("/jobs", "/refresh/jobs"):
            return self._misbehave(modes["jobs"], body, "application/json")
        self._send(200, body)

    def do_GET(self):
        self._answer()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self._answer()


if __name__ == "__main__":
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()
