#!/usr/bin/python3
"""Drives the reference agent as a real process over loopback HTTP.

Every case starts `norvanta-agent` with its own install root in a temporary folder and, except
the default-port case, on a free port of its own, then talks to it with urllib and raw sockets.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

AGENT = None
UPDATER = None
# The command that runs a program: empty for a native one, ["wine"] for a Windows build.
RUNNER = []


def agent_path(path):
    """A host path as the agent sees it: under Wine, drive Z: is the host's root."""
    if not RUNNER:
        return path
    return "Z:" + path.replace("/", "\\")


def host_path(path):
    """A path the agent reported, as this host names it."""
    if RUNNER and path.startswith("Z:"):
        return path[2:].replace("\\", "/")
    return path


def agent_join(*parts):
    """Joins path parts with the agent's separator."""
    return ("\\" if RUNNER else "/").join(parts)

PAGE_ORIGIN = "norvanta://localhost"
# The same dashboard in the Windows web view, served from a virtual host over plain HTTP.
WINDOWS_PAGE_ORIGIN = "http://norvanta.localhost"
STORAGE_KINDS = ["logs", "updates", "backups", "cache", "pdfs", "svgs", "pictures"]
CONFIG_KEYS = ["agent_name", "agent_port", "label_server", "cups_path", "loglevel",
               "velkor_issuer", "velkor_app_id", "velkor_client_id", "velkor_client_secret"]
DAY = 24 * 3600
# Generous: only how long a broken agent may take to be noticed, never a speed requirement.
START_DEADLINE_S = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_exchange(port, request, timeout=5.0):
    """Sends `request` and reads until the peer closes; None when it keeps the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(request)
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data
                data += chunk
        except socket.timeout:
            return None


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


class Agent:
    """One agent process with its own install root."""

    def __init__(self, root, port=None, extra_env=None):
        self.root = root
        self.port = port
        self.data = os.path.join(root, "data")
        self.runtime = os.path.join(self.data, "runtime")
        env = dict(os.environ)
        env.pop("NORVANTA_FRONTEND_PORT", None)
        env.update({
            "NORVANTA_DESKTOP_MANAGED_UPDATES": "1",
            "NORVANTA_INSTALL_ROOT": agent_path(root),
            "NORVANTA_DATA_DIR": agent_path(self.data),
            "NORVANTA_RUNTIME_DIR": agent_path(self.runtime),
        })
        if port is not None:
            env["NORVANTA_FRONTEND_PORT"] = str(port)
        env.update(extra_env or {})
        # Under a runner the agent is the runner's child: give the two a process group of their
        # own, so that stopping the agent stops both and no agent outlives its test.
        self.process = subprocess.Popen(RUNNER + [AGENT], cwd=root, env=env,
                                        start_new_session=bool(RUNNER))
        self.wait_healthy()
        # The process id as the agent reports it: under Wine a Windows process id, which is not
        # the host's id of the process that runs it.
        self.pid = (self.process.pid if not RUNNER else
                    self.get_json("/status")["agent"]["pid"])

    @property
    def base(self):
        return "http://127.0.0.1:%d" % (self.port or 49210)

    def wait_healthy(self):
        deadline = time.monotonic() + START_DEADLINE_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("agent exited with %s" % self.process.returncode)
            try:
                if self.request("GET", "/health").status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError("agent did not answer /health")

    def request(self, method, path, body=None, origin=PAGE_ORIGIN, headers=None, raw=None):
        data = raw if raw is not None else (
            None if body is None else json.dumps(body).encode())
        if data is None and method == "POST":
            data = b""
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if origin is not None:
            req.add_header("Origin", origin)
        if data:
            req.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            req.add_header(name, value)
        try:
            with urllib.request.urlopen(req, timeout=20) as res:
                return Answer(res.status, res.headers, res.read())
        except urllib.error.HTTPError as err:
            return Answer(err.code, err.headers, err.read())

    def get_json(self, path):
        answer = self.request("GET", path)
        if answer.status != 200:
            raise AssertionError("%s answered %d: %r" % (path, answer.status, answer.body))
        return answer.json()

    def jobs(self):
        return {job["_id"]: job for job in self.get_json("/jobs?page=1&pageSize=20")["jobs"]}

    def stop(self):
        if self.process.poll() is None:
            if RUNNER:
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                self.process.kill()
        self.process.wait()


class AgentCase(unittest.TestCase):
    """Starts one agent per test on a free port."""

    port_of_case = "free"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="refagent-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.agent = self.start_agent()

    def start_agent(self, **kwargs):
        port = free_port() if self.port_of_case == "free" else None
        agent = Agent(self.root, port, **kwargs)
        self.addCleanup(agent.stop)
        return agent

    def age(self, path, days):
        old = time.time() - days * DAY
        os.utime(path, (old, old))

    def write(self, relative, content=b"x" * 100, days_old=0):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        if days_old:
            self.age(path, days_old)
        return path


class HealthTest(AgentCase):
    def test_health_answer_closes_the_connection(self):
        probe = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        cases = {
            "the shell's probe": probe,
            "a keep-alive request": b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        }
        with open(os.path.join(os.path.dirname(AGENT), "version.json")) as f:
            version = json.load(f)["version"]
        for name, request in cases.items():
            with self.subTest(name):
                response = raw_exchange(self.agent.port, request)
                self.assertIsNotNone(response, "connection was left open")
                head, _, body = response.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"))
                self.assertNotIn(b"chunked", head.lower())
                answer = json.loads(body)
                self.assertEqual(answer["product"], "norvanta-label-agent")
                self.assertIs(type(answer["generation"]), int)
                self.assertEqual(answer["generation"], 2)
                self.assertEqual(answer["status"], "ok")
                self.assertEqual(answer["version"], version)


class CorsTest(AgentCase):
    def test_origins(self):
        preflight = {"Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "content-type"}
        # As an engine with local-network checks sends it before reaching a loopback address.
        local_network = dict(preflight, **{"Access-Control-Request-Private-Network": "true"})
        rows = [
            # name, method, path, origin, extra headers, status, allow-origin answer
            ("page origin", "GET", "/status", PAGE_ORIGIN, {}, 200, PAGE_ORIGIN),
            ("page preflight", "OPTIONS", "/maintenance/run", PAGE_ORIGIN, preflight, 204,
             PAGE_ORIGIN),
            ("no origin", "GET", "/retrieveConfig", None, {}, 200, None),
            ("foreign origin", "GET", "/retrieveConfig", "https://evil.example", {}, 403, None),
            ("foreign preflight", "OPTIONS", "/changeServerSettings", "https://evil.example",
             preflight, 403, None),
            ("opaque origin", "GET", "/retrieveConfig", "null", {}, 403, None),
            ("look-alike origin", "GET", "/status", "norvanta://localhost.evil.example", {},
             403, None),
            ("windows page origin", "GET", "/status", WINDOWS_PAGE_ORIGIN, {}, 200,
             WINDOWS_PAGE_ORIGIN),
            ("windows page preflight", "OPTIONS", "/maintenance/run", WINDOWS_PAGE_ORIGIN,
             preflight, 204, WINDOWS_PAGE_ORIGIN),
            ("windows page local-network preflight", "OPTIONS", "/status",
             WINDOWS_PAGE_ORIGIN, local_network, 204, WINDOWS_PAGE_ORIGIN),
            ("foreign local-network preflight", "OPTIONS", "/status", "https://evil.example",
             local_network, 403, None),
            ("windows look-alike origin", "GET", "/status",
             "http://norvanta.localhost.evil.example", {}, 403, None),
            ("windows origin with a port", "GET", "/status", "http://norvanta.localhost:8080",
             {}, 403, None),
            ("windows origin over https", "GET", "/status", "https://norvanta.localhost", {},
             403, None),
            ("foreign host name", "GET", "/retrieveConfig", None,
             {"Host": "rebound.example:%d" % self.agent.port}, 403, None),
        ]
        for name, method, path, origin, headers, status, allow in rows:
            with self.subTest(name):
                answer = self.agent.request(method, path, origin=origin, headers=headers)
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.headers.get("Access-Control-Allow-Origin"), allow)
                if status == 403:
                    self.assertNotIn(b"velkor", answer.body)
                    self.assertIn("error", answer.json())
                if method == "OPTIONS" and status == 204:
                    methods = {m.strip() for m in
                               answer.headers["Access-Control-Allow-Methods"].split(",")}
                    self.assertEqual(methods, {"GET", "POST", "OPTIONS"})
                    allowed = {h.strip().lower() for h in
                               answer.headers["Access-Control-Allow-Headers"].split(",")}
                    self.assertLessEqual({"content-type", "accept"}, allowed)
                # Granted only when asked, and never to a refused origin.
                self.assertEqual(
                    answer.headers.get("Access-Control-Allow-Private-Network"),
                    "true" if headers is local_network and status == 204 else None)


class ApiFieldsTest(AgentCase):
    def assert_job_page(self, page):
        self.assertIsInstance(page["jobs"], list)
        self.assertGreater(len(page["jobs"]), 0)
        self.assertLessEqual(len(page["jobs"]), 20)
        for job in page["jobs"]:
            self.assertRegex(job["_id"], r"^[A-Za-z0-9_-]+$")
            self.assertIsInstance(job["state"], str)
            self.assertIn(job["synced"], (True, False, 0, 1))
            self.assertIsInstance(job["svg_available"], bool)
            for key in ("template_name", "template_id", "printer", "date"):
                self.assertIsInstance(job[key], str)
            for key in ("requested_copies", "copies"):
                self.assertIsInstance(job[key], int)
            if "pdf_path" in job:
                self.assertTrue(os.path.isfile(host_path(job["pdf_path"])))

    def assert_printers(self, printers):
        self.assertIsInstance(printers, list)
        for printer in printers:
            self.assertIsInstance(printer["name"], str)
            self.assertIn(printer["active"], (True, False))
            self.assertIn(printer["serverEnabled"], (True, False))
            if "status" in printer:
                self.assertIsInstance(printer["status"], str)

    def test_status(self):
        status = self.agent.get_json("/status")
        agent = status["agent"]
        self.assertEqual(agent["state"], "ACTIVE")
        self.assertIsInstance(agent["uptime"], int)
        self.assertIsInstance(agent["name"], str)
        self.assertIs(agent["control"]["stalled"], False)
        config = self.agent.get_json("/retrieveConfig")
        onboarding = status["onboarding"]
        self.assertTrue(onboarding["pairUrl"].startswith(config["label_server"].rstrip("/") + "/"))
        self.assertIn(onboarding["pairCode"], onboarding["pairUrl"])
        self.assertIsInstance(onboarding["status"], str)
        self.assertRegex(onboarding["expiresAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        maintenance = status["maintenance"]
        self.assertEqual(list(maintenance["storage"]), STORAGE_KINDS)
        self.assertTrue(all(isinstance(v, int) for v in maintenance["storage"].values()))
        self.assertGreater(maintenance["storage"]["pdfs"], 0)
        self.assertEqual(maintenance["policy"], {"jobDays": 30, "logDays": 14})
        self.assertNotIn("lastRun", maintenance)

    def test_storage_sizes_are_measured(self):
        before = self.agent.get_json("/status")["maintenance"]["storage"]["pictures"]
        self.write("data/runtime/pictures/logo.png", b"p" * 4096)
        after = self.agent.get_json("/status")["maintenance"]["storage"]["pictures"]
        self.assertEqual(after - before, 4096)

    def test_configuration(self):
        config = self.agent.get_json("/retrieveConfig")
        for key in CONFIG_KEYS:
            self.assertIn(key, config)
        self.assertIn(config["loglevel"], ("debug", "info", "warn", "error"))
        self.assertIsInstance(config["version"], str)

    def test_jobs(self):
        self.assert_job_page(self.agent.get_json("/jobs?page=1&pageSize=20"))
        answer = self.agent.request("POST", "/refresh/jobs?page=1&pageSize=20")
        self.assertEqual(answer.status, 200)
        self.assert_job_page(answer.json())
        self.assertEqual(len(self.agent.get_json("/jobs?page=1&pageSize=2")["jobs"]), 2)

    def test_printers(self):
        self.assert_printers(self.agent.get_json("/getPrinters"))
        answer = self.agent.request("POST", "/refresh/printers")
        self.assertEqual(answer.status, 200)
        self.assert_printers(answer.json())

    def test_recent_logs(self):
        logs = self.agent.get_json("/logs/recent?lines=180")
        self.assertTrue(logs["file"].startswith(agent_join(agent_path(self.agent.data), "logs")),
                        logs["file"])
        self.assertIn("INFO Agent", logs["data"])

    def test_info_log_tells_what_the_agent_did_not_each_request(self):
        for _ in range(2):
            self.agent.get_json("/status")
            self.agent.get_json("/getPrinters")
        self.agent.request("POST", "/maintenance/run", {"dryRun": True})
        lines = self.agent.get_json("/logs/recent?lines=400")["data"].splitlines()
        code = self.agent.get_json("/status")["onboarding"]["pairCode"]
        printers = self.agent.get_json("/getPrinters")
        cases = {
            "Pairing pending: code " + code: 1,
            # A machine may have no printer (Wine's spooler lists none): the line ends at the count.
            f"Printers seen: {len(printers)}"
            + (f" ({printers[0]['name']}" if printers else ""): 1,
            "Maintenance check: ": 1,
            "GET /status": 0,
            "GET /health": 0,
        }
        for needle, count in cases.items():
            with self.subTest(needle=needle):
                self.assertEqual(sum(needle in line for line in lines), count, lines)

    def test_unknown_path(self):
        answer = self.agent.request("GET", "/nothing-here")
        self.assertEqual(answer.status, 404)
        self.assertIn("error", answer.json())


class RestartTest(AgentCase):
    def wait_back(self, starts_before):
        deadline = time.monotonic() + START_DEADLINE_S
        while time.monotonic() < deadline:
            self.assertIsNone(self.agent.process.poll(), "agent process ended")
            try:
                status = self.agent.get_json("/status")
                if self.agent.get_json("/logs/recent?lines=400")["data"].count(
                        "serving on") > starts_before:
                    return status
            except (OSError, AssertionError):
                pass
            time.sleep(0.1)
        self.fail("agent did not come back")

    def starts(self):
        return self.agent.get_json("/logs/recent?lines=400")["data"].count("serving on")

    def test_restart_keeps_the_process(self):
        starts = self.starts()
        refused = self.agent.request("GET", "/restart", origin=None)
        self.assertEqual(refused.status, 403)
        self.assertEqual(self.starts(), starts)
        answer = self.agent.request("GET", "/restart")
        self.assertEqual(answer.status, 200)
        status = self.wait_back(starts)
        self.assertEqual(status["agent"]["pid"], self.agent.pid)
        self.assertIsNone(self.agent.process.poll(), "the started process still runs")

    def test_saved_settings_survive_the_restart(self):
        starts = self.starts()
        body = {"agent_name": "Dock 3", "agent_port": "49999",
                "label_server": "https://labels.example.test/", "cups_path": "",
                "loglevel": "debug", "velkor_issuer": "https://id.example.test",
                "velkor_app_id": "app-1", "velkor_client_id": "client-1",
                "velkor_client_secret": "secret-1"}
        answer = self.agent.request("POST", "/changeServerSettings", body,
                                    headers={"Accept": "text/plain"})
        self.assertEqual(answer.status, 200)
        status = self.wait_back(starts)
        self.assertEqual(status["agent"]["pid"], self.agent.pid)
        self.assertIsNone(self.agent.process.poll(), "the started process still runs")
        self.assertEqual(status["agent"]["name"], "Dock 3")
        self.assertTrue(status["onboarding"]["pairUrl"].startswith(
            "https://labels.example.test/pair?"))
        config = self.agent.get_json("/retrieveConfig")
        expected = dict(body, agent_port=49999)
        self.assertEqual({k: config[k] for k in CONFIG_KEYS}, expected)
        # The saved port is only kept: the agent still serves where it was told to.
        self.assertEqual(self.agent.request("GET", "/health").status, 200)
        config_file = os.path.join(self.agent.data, "config.json")
        if not RUNNER:
            # A POSIX mechanism; a Windows file has no mode bits and takes the access list of
            # the user's own folder it lies in.
            self.assertEqual(os.stat(config_file).st_mode & 0o777, 0o600)
        logged = self.agent.get_json("/logs/recent?lines=1000")["data"]
        self.assertNotIn("secret-1", logged)

    def test_empty_values_take_the_defaults(self):
        starts = self.starts()
        body = {key: "" for key in CONFIG_KEYS}
        answer = self.agent.request("POST", "/changeServerSettings", body)
        self.assertEqual(answer.status, 200)
        self.wait_back(starts)
        config = self.agent.get_json("/retrieveConfig")
        self.assertEqual(config["agent_port"], 49210)
        self.assertEqual(config["loglevel"], "info")
        self.assertEqual(config["label_server"], "")
        # Without a server address there is no pairing link to offer.
        self.assertNotIn("pairUrl", self.agent.get_json("/status")["onboarding"])

    def test_refused_settings_change_nothing(self):
        rows = {
            "unknown log level": {"loglevel": "verbose"},
            "port out of range": {"agent_port": "70000"},
            "port not a number": {"agent_port": "abc"},
            "server not a web address": {"label_server": "file:///etc/passwd"},
            "name not text": {"agent_name": ["a"]},
        }
        before = self.agent.get_json("/retrieveConfig")
        starts = self.starts()
        for name, change in rows.items():
            with self.subTest(name):
                answer = self.agent.request("POST", "/changeServerSettings", change)
                self.assertEqual(answer.status, 400)
                self.assertIsInstance(answer.json()["error"], str)
        self.assertEqual(self.agent.get_json("/retrieveConfig"), before)
        self.assertEqual(self.starts(), starts)


class DeleteLocalTest(AgentCase):
    def files_of(self, job_id):
        return (os.path.join(self.agent.runtime, "pdfs", job_id + ".pdf"),
                os.path.join(self.agent.runtime, "svgs", job_id + "_1.svg"))

    def deletable(self, job):
        return job["state"].lower() in ("done", "error", "print_error") and job["synced"] in (
            True, 1)

    def test_only_finished_synchronised_jobs_go(self):
        jobs = self.agent.jobs()
        deletable = sorted(i for i, j in jobs.items() if self.deletable(j))
        kept = sorted(i for i, j in jobs.items() if not self.deletable(j))
        self.assertGreaterEqual(len(deletable), 2)
        self.assertGreaterEqual(len(kept), 2)

        rows = [
            # name, job ids, status, error expected
            ("a job still active", [kept[0]], 409, True),
            ("one deletable with one that is not", [deletable[0], kept[1]], 409, True),
            ("an unknown job", ["no-such-job"], 404, True),
            ("an id that is a path", ["../config"], 400, True),
            ("nothing", [], 200, False),
        ]
        for name, ids, status, has_error in rows:
            with self.subTest(name):
                answer = self.agent.request("POST", "/jobs/delete-local", {"jobIds": ids})
                self.assertEqual(answer.status, status)
                self.assertEqual("error" in answer.json(), has_error)
                self.assertEqual(set(self.agent.jobs()), set(jobs))

        answer = self.agent.request("POST", "/jobs/delete-local", {"jobIds": deletable})
        self.assertEqual(answer.status, 200)
        self.assertEqual(sorted(answer.json()["deleted"]), deletable)
        self.assertEqual(sorted(self.agent.jobs()), kept)
        for job_id in deletable:
            for path in self.files_of(job_id):
                self.assertFalse(os.path.exists(path), path)
        for job_id in kept:
            if "pdf_path" in jobs[job_id]:
                self.assertTrue(os.path.exists(host_path(jobs[job_id]["pdf_path"])))


class MaintenanceTest(AgentCase):
    def run_maintenance(self, dry_run):
        answer = self.agent.request("POST", "/maintenance/run", {"dryRun": dry_run})
        self.assertEqual(answer.status, 200)
        return answer.json()

    def test_dry_run_then_clean_up(self):
        jobs = self.agent.jobs()
        active = next(i for i, j in jobs.items() if j["state"] in ("pending", "printing"))
        expired = [self.write("data/runtime/cache/old.bin", b"c" * 1000, days_old=40),
                   self.write("data/runtime/pictures/old.png", b"p" * 500, days_old=31),
                   self.write("data/runtime/pdfs/stray.pdf", b"%PDF-", days_old=60),
                   self.write("data/logs/norvanta-agent-2020-01-01.log", b"l\n", days_old=20)]
        kept = [self.write("data/runtime/cache/fresh.bin", b"f" * 10),
                self.write("data/runtime/cache/recent.bin", b"r" * 10, days_old=29),
                self.write("data/logs/norvanta-agent-2020-02-01.log", b"l\n", days_old=13),
                self.write("data/updates/old-update.bin", b"u", days_old=400),
                self.write("app-backups/old-backup.bin", b"b", days_old=400)]
        # An active job keeps its files however old they are.
        active_pdf = host_path(jobs[active]["pdf_path"])
        self.age(active_pdf, 90)
        kept.append(active_pdf)
        everything = sorted(expired + kept)

        dry = self.run_maintenance(True)
        self.assertGreaterEqual(dry["removed"], len(expired))
        self.assertGreaterEqual(dry["reclaimedBytes"], 1000 + 500 + 5 + 2)
        self.assertEqual(dry["errors"], [])
        self.assertTrue(all(os.path.exists(p) for p in everything))
        self.assertEqual(set(self.agent.jobs()), set(jobs))
        self.assertNotIn("lastRun", self.agent.get_json("/status")["maintenance"])

        clean = self.run_maintenance(False)
        self.assertEqual(clean["removed"], dry["removed"])
        self.assertEqual(clean["reclaimedBytes"], dry["reclaimedBytes"])
        self.assertEqual(clean["errors"], [])
        for path in expired:
            self.assertFalse(os.path.exists(path), path)
        for path in kept:
            self.assertTrue(os.path.exists(path), path)
        self.assertIn(active, self.agent.jobs())
        self.assertTrue(os.path.exists(os.path.join(self.agent.data, "logs",
                                                    "norvanta-agent.log")))
        last = self.agent.get_json("/status")["maintenance"]["lastRun"]
        self.assertRegex(last["finishedAt"], r"^\d{4}-\d\d-\d\dT")

        again = self.run_maintenance(True)
        self.assertEqual((again["removed"], again["reclaimedBytes"]), (0, 0))

    def test_bad_requests(self):
        for name, body in {"no flag": {}, "flag not a boolean": {"dryRun": "false"}}.items():
            with self.subTest(name):
                self.assertEqual(
                    self.agent.request("POST", "/maintenance/run", body).status, 400)


class DebugLogCase(AgentCase):
    """An agent that logs every request it answers, which it does at DEBUG only."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="refagent-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "data"))
        with open(os.path.join(self.root, "data", "config.json"), "w") as f:
            json.dump({"loglevel": "debug"}, f)
        self.agent = self.start_agent()


class LogsTest(DebugLogCase):
    def test_line_limit(self):
        for _ in range(12):
            self.agent.request("GET", "/health")
        rows = [("three", "?lines=3", 200, 3), ("one", "?lines=1", 200, 1),
                ("default", "", 200, None), ("zero", "?lines=0", 400, None),
                ("not a number", "?lines=many", 400, None), ("negative", "?lines=-4", 400, None)]
        for name, query, status, count in rows:
            with self.subTest(name):
                answer = self.agent.request("GET", "/logs/recent" + query)
                self.assertEqual(answer.status, status)
                if count is not None:
                    data = answer.json()["data"]
                    self.assertEqual(data.count("\n"), count)
                    self.assertTrue(data.endswith("\n"))


class BadInputTest(DebugLogCase):
    def test_malformed_bodies_are_refused(self):
        bodies = {"cut off": b'{"dryRun":', "not JSON": b"dryRun=true", "a list": b"[1,2]",
                  "empty": b"", "bad UTF-8": b'{"jobIds":["\xff"]}'}
        for path in ("/maintenance/run", "/changeServerSettings", "/jobs/delete-local"):
            for name, raw in bodies.items():
                with self.subTest(path=path, body=name):
                    answer = self.agent.request("POST", path, raw=raw,
                                                headers={"Content-Type": "application/json"})
                    self.assertEqual(answer.status, 400)
                    self.assertIsInstance(answer.json()["error"], str)
        self.assertEqual(self.agent.request("GET", "/health").status, 200)
        self.assertIsNone(self.agent.process.poll())

    def test_bodiless_refresh_without_length(self):
        # A POST that sends neither a body nor a Content-Length is answered as it is, not
        # refused after waiting for a body.
        for path in ("/refresh/jobs?page=1&pageSize=20", "/refresh/printers"):
            with self.subTest(path):
                request = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n"
                           % (path, PAGE_ORIGIN)).encode()
                response = raw_exchange(self.agent.port, request, timeout=60)
                self.assertIsNotNone(response)
                self.assertTrue(response.startswith(b"HTTP/1.1 200"), response[:40])

    def test_odd_bytes_in_a_path_do_not_spoil_the_log(self):
        self.assertEqual(self.agent.request("GET", "/%FF%FE%0A%00x").status, 404)
        answer = self.agent.request("GET", "/logs/recent?lines=180")
        self.assertEqual(answer.status, 200)
        self.assertIn("x 404", answer.json()["data"])

    def test_bad_query_and_ids(self):
        rows = [("GET", "/jobs?page=0&pageSize=20", 400), ("GET", "/jobs?pageSize=x", 400),
                ("GET", "/pdfs/bad.id", 400), ("GET", "/svgs/a%20b/preview", 400),
                ("GET", "/pdfs/no-such-job", 404), ("GET", "/svgs/no-such-job/preview", 404),
                ("POST", "/jobs/delete-local", 400)]
        for method, path, status in rows:
            with self.subTest(path):
                body = {"jobIds": "demo"} if method == "POST" else None
                self.assertEqual(self.agent.request(method, path, body).status, status)


class DemoFilesTest(AgentCase):
    def test_documents_are_real(self):
        jobs = self.agent.jobs()
        with_files = [j for j in jobs.values() if "pdf_path" in j]
        self.assertGreater(len(with_files), 0)
        self.assertTrue(any(not j["svg_available"] for j in jobs.values()))
        for job in with_files:
            with self.subTest(job["_id"]):
                with open(host_path(job["pdf_path"]), "rb") as f:
                    pdf = f.read()
                self.assertTrue(pdf.startswith(b"%PDF-1."))
                self.assertTrue(pdf.rstrip().endswith(b"%%EOF"))
                # The cross-reference offset points at the table.
                offset = int(pdf.rsplit(b"startxref", 1)[1].split()[0])
                self.assertTrue(pdf[offset:].startswith(b"xref"))
                # Opened by the browser: no Origin header.
                served = self.agent.request("GET", "/pdfs/" + job["_id"], origin=None)
                self.assertEqual(served.status, 200)
                self.assertEqual(served.headers.get_content_type(), "application/pdf")
                self.assertEqual(served.body, pdf)

                self.assertTrue(job["svg_available"])
                svg_path = os.path.join(self.agent.runtime, "svgs", job["_id"] + "_1.svg")
                root = ET.parse(svg_path).getroot()
                self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
                preview = self.agent.request("GET", "/svgs/%s/preview" % job["_id"], origin=None)
                self.assertEqual(preview.status, 200)
                self.assertEqual(preview.headers.get_content_type(), "image/svg+xml")
                with open(svg_path, "rb") as f:
                    self.assertEqual(preview.body, f.read())


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="refagent-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def start(self, **kwargs):
        agent = Agent(self.root, free_port(), **kwargs)
        self.addCleanup(agent.stop)
        return agent

    def test_state_persists_across_starts(self):
        first = self.start()
        jobs = first.jobs()
        deletable = next(i for i, j in jobs.items()
                         if j["state"] == "done" and j["synced"] is True)
        self.assertEqual(first.request("POST", "/jobs/delete-local",
                                       {"jobIds": [deletable]}).status, 200)
        first.stop()
        second = self.start()
        self.assertEqual(set(second.jobs()), set(jobs) - {deletable})

    def test_unusable_files_are_kept_aside(self):
        os.makedirs(os.path.join(self.root, "data"))
        for name in ("config.json", "jobs.json"):
            with open(os.path.join(self.root, "data", name), "w") as f:
                f.write('{"agent_name": ')
        agent = self.start()
        self.assertEqual(agent.get_json("/retrieveConfig")["loglevel"], "info")
        self.assertGreater(len(agent.jobs()), 0)
        kept = [n for n in os.listdir(agent.data) if ".broken-" in n]
        self.assertEqual(len(kept), 2)

    def test_requests_are_logged_at_debug(self):
        os.makedirs(os.path.join(self.root, "data"))
        with open(os.path.join(self.root, "data", "config.json"), "w") as f:
            json.dump({"loglevel": "debug"}, f)
        agent = self.start()
        agent.get_json("/status")
        self.assertIn("DEBUG GET /status 200", agent.get_json("/logs/recent?lines=400")["data"])

    def test_retention_comes_from_the_configuration(self):
        os.makedirs(os.path.join(self.root, "data", "logs"))
        with open(os.path.join(self.root, "data", "config.json"), "w") as f:
            json.dump({"job_retention_days": 60, "log_retention_days": 7}, f)
        log = os.path.join(self.root, "data", "logs", "norvanta-agent-old.log")
        with open(log, "w") as f:
            f.write("old\n")
        old = time.time() - 10 * DAY
        os.utime(log, (old, old))
        agent = self.start()
        self.assertEqual(agent.get_json("/status")["maintenance"]["policy"],
                         {"jobDays": 60, "logDays": 7})
        answer = agent.request("POST", "/maintenance/run", {"dryRun": False})
        self.assertEqual(answer.status, 200)
        self.assertFalse(os.path.exists(log))

    def test_paths_fall_back_to_the_install_root(self):
        env = {name: "" for name in ("NORVANTA_DATA_DIR", "NORVANTA_RUNTIME_DIR")}
        agent = self.start(extra_env=env)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "data", "runtime", "pdfs")))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "app-backups")))
        self.assertEqual(agent.request("GET", "/health").status, 200)

    def test_bad_port_is_refused(self):
        env = dict(os.environ, NORVANTA_FRONTEND_PORT="port",
                   NORVANTA_INSTALL_ROOT=agent_path(self.root))
        result = subprocess.run(RUNNER + [AGENT], env=env, capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"NORVANTA_FRONTEND_PORT", result.stderr)

    def test_updater_placeholder(self):
        result = subprocess.run(RUNNER + [UPDATER], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"placeholder", result.stdout)


class DefaultPortTest(AgentCase):
    port_of_case = "fixed"

    def test_serves_on_the_agent_port(self):
        self.assertEqual(self.agent.get_json("/health")["generation"], 2)
        probe = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        self.assertIsNotNone(raw_exchange(49210, probe))


def main():
    global AGENT, UPDATER, RUNNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--updater", required=True)
    parser.add_argument("--runner", default="", help="program that runs the two, e.g. wine")
    args, rest = parser.parse_known_args()
    AGENT, UPDATER = os.path.abspath(args.agent), os.path.abspath(args.updater)
    RUNNER = [args.runner] if args.runner else []
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
