"""A stand-in agent on the fixed port that speaks the agent's API with markup and script in every
text it returns, to show that the page prints what an agent says and never runs it; some texts
end in a word of several hundred letters, to show that they do not break the layout.

    hostile_agent.py <port>

Each text is one of PAYLOADS followed by "#" and the field's name, so a test can look for every
field's own text on the page.
"""

import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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

SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100" '
       'onload="window.parent.__pwned=1"><script>window.parent.__pwned=1</script>'
       '<rect width="200" height="100" fill="#ccc"/></svg>').encode()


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

    def _answer(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/svgs/"):
            return self._send(200, SVG, "image/svg+xml")
        route = ROUTES.get(path)
        if route is None:
            return self._send(404, json.dumps({"error": text("error")}).encode())
        self._send(200, json.dumps(route()).encode())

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
