"""The page's way to the agent through the shell, in the real window: a program of another user
that takes the port after the agent crashed gets nothing from the page; what the relay passes on
gets no rights in the page, and an answer over the cap never arrives in part; and an agent that
misbehaves on the wire leaves the window answering the tray and the page saying what happened.

    test_relay.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace;
the case with another user's program needs root, to run it as uid 65534.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import hostile_agent  # noqa: E402
from harness import AGENT_PORT, Desktop, TestFailure, wait_until  # noqa: E402
from test_dashboard import (PAGE_TIMEOUT, Page, axe_violations, expect,  # noqa: E402
                            running_stand_in)
from test_shell import expect_state  # noqa: E402

PORT_TAKEN = "Port 49210 is held by a program of another user"
PORT_TAKEN_TOOLTIP = f"{harness.PRODUCT_NAME} (port 49210 is used by another user)"
TOO_LARGE = "The agent's answer was larger than 16 MiB"
UNREADABLE = "The agent's answer could not be read"
NO_ANSWER = "The agent did not answer within 10 s"
NOBODY = 65534


def axe_clean(page, state):
    found = axe_violations(page)
    print(f"note: axe, {state}: {len(found)} serious or critical", flush=True)
    return [f"{state}: {v}" for v in found]


# --- another user's program on the port after a crash ------------------------------------------

# Binds the port the moment it is free, takes every connection, and answers a request as a
# healthy agent would, with a name of its own: whatever it receives is printed, one JSON line per
# event, so that the test sees each connection and each byte.
SQUATTER = f"""
import json, socket, sys, threading, time
out = threading.Lock()
def say(**event):
    with out:
        sys.stdout.write(json.dumps(event) + "\\n"); sys.stdout.flush()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    try:
        s.bind(("127.0.0.1", {AGENT_PORT})); break
    except OSError:
        time.sleep(0.002)
s.listen(64)
say(event="bound")
body = json.dumps({{"product": "norvanta-label-agent", "generation": 2, "status": "ok",
                    "agent": {{"name": "Program of another user", "state": "ACTIVE"}}}}).encode()
def serve(c, n):
    data = b""
    try:
        c.settimeout(60)
        while b"\\r\\n\\r\\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
            say(event="bytes", conn=n, data=data[:300].decode("latin-1"))
        if data:
            c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\n"
                      b"Access-Control-Allow-Origin: norvanta://localhost\\r\\n"
                      b"Connection: close\\r\\nContent-Length: " + str(len(body)).encode()
                      + b"\\r\\n\\r\\n" + body)
    except OSError:
        pass
    finally:
        c.close()
n = 0
while True:
    c, _ = s.accept()
    n += 1
    say(event="connection", conn=n)
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
"""


class Squatter:
    """The other user's program, started as uid 65534 and waiting for the port."""

    def __init__(self):
        self.events = []
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
             sys.executable, "-c", SQUATTER],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.append(json.loads(line))

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    def stop(self):
        harness.kill_group(self.proc)


def listener_uid(port):
    """The uid of the IPv4 loopback listener on `port`, from the kernel's table."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            words = line.split()
            if words[1] == f"0100007F:{port:04X}" and words[3] == "0A":
                return int(words[7])
    return None


def port_taken_after_a_crash():
    """The user's agent is killed, and a program of uid 65534 binds the port before the shell
    starts the agent again. That program gets connections, which the shell's owner check closes
    unused, and no request byte: not the page's polls, not a settings save. The status view says
    who holds the port, and so do the settings form after a save and the tray's tooltip."""
    if os.geteuid() != 0:
        print("skipped: needs root, to run a program as another user", flush=True)
        sys.exit(0)
    with Desktop() as desk:
        page = Page(desk)
        page.wait_text("Pair this device", "Local storage")
        # The settings form is filled while the agent is ours; a save after the crash has all
        # the fields, the client secret among them, to send.
        page.view("settings")
        wait_until(lambda: page.values('input[name="agent_name"]'), PAGE_TIMEOUT,
                   "the settings form")
        page.view("status")
        agents = harness.processes_running(desk.installed_agent)
        expect(len(agents), 1, "owned agents")

        squatter = Squatter()
        desk.processes.append(squatter.stop)
        os.kill(agents[0], signal.SIGKILL)
        wait_until(lambda: squatter.of("bound"), 10, "the other user's program to bind")
        expect(listener_uid(AGENT_PORT), NOBODY, "the uid holding the port")

        page.focus()
        alert = "return document.querySelector('[role=alert] h2')?.textContent ?? null;"
        try:
            wait_until(lambda: page.driver.execute(alert) == PORT_TAKEN, PAGE_TIMEOUT,
                       "the status view to say who holds the port", step=0.2)
        except TestFailure as error:
            raise TestFailure(f"{error}; page text: {page.text()[:1000]}") from None
        failures = axe_clean(page, "status view, port held by another user")

        page.view("settings")
        wait_until(lambda: page.values('input[name="agent_name"]'), PAGE_TIMEOUT,
                   "the settings form after the crash")
        page.count_requests()
        harness.type_into(page.driver, 'input[name="agent_name"]', "Sent to nobody")
        page.click('form[data-form="settings"] button[type="submit"]')
        wait_until(lambda: page.requests("/changeServerSettings") == 1, 10, "the page's save")
        form_error = ("return document.querySelector('.settings-form .error-text')?.textContent"
                      " ?? null;")
        wait_until(lambda: page.driver.execute(form_error) == PORT_TAKEN
                   and "Saving" not in page.text(), PAGE_TIMEOUT, "the save's failure")
        failures += axe_clean(page, "settings view, save refused")
        if "Program of another user" in page.text():
            raise TestFailure("the page shows the other user's program's answer")

        # Polls go on meanwhile; give the page a few more, then look at what the program got.
        page.wait_requests("/status", 2)
        connections, received = squatter.of("connection"), squatter.of("bytes")
        print(f"note: the other user's program got {len(connections)} connections", flush=True)
        if not connections:
            raise TestFailure("no connection reached the other user's program: the fixture "
                              "shows nothing")
        if received:
            raise TestFailure(f"the other user's program received request bytes: {received[:5]}")
        # The shell gave up starting its agent on a port it cannot have, and the tray says why.
        item = desk.watcher.wait_for_registration()
        wait_until(lambda: item.property("ToolTip")[2] == PORT_TAKEN_TOOLTIP, PAGE_TIMEOUT,
                   "the tray's tooltip to name the other user")
        if failures:
            raise TestFailure("\n".join(failures))


# --- what the relay passes on -------------------------------------------------------------------

def set_modes(**modes):
    query = urllib.parse.urlencode(modes)
    return harness.agent_get(f"/test-mode?{query}")


def agent_seen():
    return harness.agent_get("/test-seen")


def agent_done():
    return harness.agent_get("/test-done")


SVG_URL = "/agent/svgs/" + urllib.parse.quote(hostile_agent.JOB_ID, safe="") + "/preview"

MARKERS = """
return {pwned: typeof window.__pwned, stored: localStorage.getItem("pwned"),
        path: location.pathname, stays: window.__stays === true};
"""

FETCH_SVG = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], {cache: "no-store"}).then(async (r) => done({
  status: r.status, relay: r.headers.get("X-Norvanta-Relay"),
  policy: r.headers.get("Content-Security-Policy"),
  sniff: r.headers.get("X-Content-Type-Options"), type: r.headers.get("Content-Type"),
  length: (await r.arrayBuffer()).byteLength,
}), (e) => done({error: String(e)}));
"""

# Starts a bridge call and keeps its answer where the test reads it.
START_CALL = """
const key = arguments[0];
window.__answers = window.__answers || {};
window.__answers[key] = null;
window.__NORVANTA__.invoke("application_update_mode", {}).then(
  (v) => { window.__answers[key] = ["ok", v]; },
  (e) => { window.__answers[key] = ["error", String(e)]; });
"""


def answer(page, key):
    return page.driver.execute("return window.__answers[arguments[0]];", key)


def relayed_content_gets_no_rights():
    """Through the real window, against an agent whose drawing carries script: an answer over the
    cap reaches the page as a failure and never in part, for a list and for a drawing; the
    relayed drawing comes with the sandbox policy, and it runs nothing as an image, in a frame,
    as an object or as the window's document; a bridge message from an address under /agent/
    gets no answer."""
    with Desktop() as desk, running_stand_in(hostile_agent):
        # Both over the cap from the very first read, so that nothing drawn before could hide a
        # partial list or drawing.
        set_modes(jobs="oversized", svg="oversized")
        page = Page(desk)
        page.wait_text(hostile_agent.text("agent.name"))
        page.driver.execute("window.__stays = true;")
        failures = []

        def check(name, function):
            try:
                function()
                print(f"ok: {name}", flush=True)
            except TestFailure as error:
                failures.append(f"{name}: {error}")

        def markers_clean(what):
            found = page.driver.execute(MARKERS)
            expect(found, {"pwned": "undefined", "stored": None, "path": "/index.html",
                           "stays": True}, f"the page after {what}")
            if "/pwned" in agent_seen():
                raise TestFailure(f"{what}: the drawing's script reached the agent")

        def list_over_cap():
            page.view("jobs")
            page.wait_text("Local jobs", TOO_LARGE)
            expect(page.driver.execute("return document.querySelectorAll('.job-row').length;"),
                   0, "job rows from an answer over the cap")
            failures.extend(axe_clean(page, "jobs view, list over the cap"))

        def drawing_over_cap():
            set_modes(jobs="normal")
            page.click('[data-action="load-jobs"]')
            page.wait_text(hostile_agent.JOB_ID, "No preview")
            expect(page.driver.execute(
                "return document.querySelectorAll('img.job-preview').length;"), 0,
                "thumbnails drawn from an answer over the cap")
            fetched = page.driver.execute_async(FETCH_SVG, SVG_URL)
            expect({k: fetched.get(k) for k in ("status", "relay")}, {"status": 502,
                   "relay": "bad-answer"}, "the drawing over the cap, fetched")
            if fetched.get("length", 1 << 30) > 1000:
                raise TestFailure(f"the failure carried {fetched.get('length')} bytes")
            failures.extend(axe_clean(page, "jobs view, drawing over the cap"))

        def relayed_policy():
            set_modes(svg="normal")
            fetched = page.driver.execute_async(FETCH_SVG, SVG_URL)
            expect(fetched, {"status": 200, "relay": None, "policy": "sandbox; default-src 'none'",
                             "sniff": "nosniff", "type": "image/svg+xml",
                             "length": len(hostile_agent.SVG)}, "the relayed drawing")

        def as_image():
            page.driver.execute_async("""
                const [url, done] = arguments;
                const image = new Image();
                image.onload = () => done(image.naturalWidth);
                image.onerror = () => done(0);
                image.src = url;
                document.body.append(image);""", SVG_URL)
            wait_until(lambda: page.driver.execute(
                "return [...document.images].some(i => i.src.endsWith(arguments[0]) &&"
                " i.naturalWidth > 0);", SVG_URL), 10, "the drawing as an image")
            time.sleep(1)
            markers_clean("the drawing as an image")

        def embedded(tag, attribute, directive):
            def run():
                before = len(page.driver.execute(
                    "return window.__NORVANTA_POLICY_VIOLATIONS__;"))
                page.driver.execute(f"""
                    const e = document.createElement("{tag}");
                    e.{attribute} = arguments[0];
                    document.body.append(e);""", SVG_URL)
                wait_until(lambda: [v for v in page.driver.execute(
                    "return window.__NORVANTA_POLICY_VIOLATIONS__;")[before:]
                    if v["directive"] == directive], 10,
                    f"the page's policy to refuse the {tag} ({directive})")
                time.sleep(1)
                markers_clean(f"the drawing in an {tag}")
            return run

        def as_document():
            page.driver.execute("location.assign(arguments[0]);", SVG_URL)
            time.sleep(2)
            markers_clean("a navigation to the drawing")

        def bridge_under_agent():
            page.driver.execute(START_CALL, "home")
            wait_until(lambda: answer(page, "home"), 10, "an answer on the page's own address")
            # An address under /agent/ that no navigation decision sees: the page moves there
            # in its own history.
            page.driver.execute("history.pushState(null, '', '/agent/status');")
            expect(page.driver.execute("return location.pathname;"), "/agent/status",
                   "the page's address")
            page.driver.execute(START_CALL, "under-agent")
            time.sleep(3)
            expect(answer(page, "under-agent"), None, "the answer to a message from /agent/")
            page.driver.execute("history.replaceState(null, '', '/index.html');")
            page.driver.execute(START_CALL, "back")
            wait_until(lambda: answer(page, "back"), 10, "an answer back on the page's address")
            expect(answer(page, "back"), answer(page, "home"), "the answer back home")

        check("a list over the cap", list_over_cap)
        check("a drawing over the cap", drawing_over_cap)
        check("the relayed drawing's policy", relayed_policy)
        check("the drawing as an image", as_image)
        check("the drawing in a frame", embedded("iframe", "src", "frame-src"))
        check("the drawing as an object", embedded("object", "data", "object-src"))
        check("the drawing as the window's document", as_document)
        check("a bridge message from an address under /agent/", bridge_under_agent)
        if failures:
            raise TestFailure("\n".join(failures))


# --- an agent that misbehaves on the wire --------------------------------------------------------

# mode, the text the page shows under "Agent unavailable"
MISBEHAVIOURS = [
    ("trickle", NO_ANSWER),
    ("oversized", TOO_LARGE),
    ("malformed", UNREADABLE),
    ("cut", UNREADABLE),
]
# How long the agent waits before it misbehaves: the tray's Activate comes meanwhile.
HOLD_S = 3
# "Answers within 1 s" is a figure for make bench. Here the window has to come back while the
# agent is still holding its answer: a UI thread that waited on the exchange could only show it
# after that. The bound itself leaves room for a loaded machine under the sanitizers.
ACTIVATE_BOUND_S = 10


def poll_now(page):
    """The page reads the status at once, as it does when its window gets the focus, rather than
    at its next beat."""
    page.driver.execute("window.dispatchEvent(new Event('focus'));")


def misbehaving_agent_keeps_the_window_answering():
    """For each way an agent can spoil an answer (trickling it, sending too much, sending no HTTP,
    closing mid-body): while the shell relays that answer, a tray Activate brings the hidden
    window back, the shell lives on, and the status view says what happened; once the agent
    answers well again, the page recovers."""
    with Desktop() as desk, running_stand_in(hostile_agent):
        page = Page(desk)
        name = hostile_agent.text("agent.name")
        page.wait_text(name)
        shell = harness.shell_pid(desk)
        set_modes(hold=HOLD_S)
        failures = []
        for number, (mode, shown) in enumerate(MISBEHAVIOURS):
            page.focus()
            set_modes(status=mode)
            # Counted after the switch, so the read waited for is one that misbehaves.
            asked = agent_seen().count("/status")
            # From here on the test waits on the agent, X and the bus only: a WebDriver call
            # needs the shell's UI thread, and would wait out a UI thread held by the exchange.
            poller = threading.Thread(target=poll_now, args=(page,), daemon=True)
            poller.start()
            wait_until(lambda: agent_seen().count("/status") > asked, PAGE_TIMEOUT,
                       f"{mode}: the page's status read")
            # Polls run one at a time: until this read ends, no other status read is answered.
            answered_reads = agent_done().count("/status")
            if answered_reads >= agent_seen().count("/status"):
                raise TestFailure(f"{mode}: the read ended before the window was asked for")
            # The exchange is in flight: hide the window and ask the tray for it.
            desk.x.request_close(page.window)
            expect_state(desk, page.window, "hidden", f"{mode}: close request")
            asked_at = time.monotonic()
            page.item.activate()
            answered = time.monotonic() - asked_at
            expect_state(desk, page.window, "shown", f"{mode}: tray Activate",
                         timeout=ACTIVATE_BOUND_S)
            print(f"note: {mode}: Activate answered after {answered:.2f} s, window shown after "
                  f"{time.monotonic() - asked_at:.2f} s", flush=True)
            expect(agent_done().count("/status"), answered_reads,
                   f"{mode}: status reads the agent had finished when the window was back")
            poller.join(PAGE_TIMEOUT)
            page.focus()
            try:
                page.wait_text("Agent unavailable", shown)
            except TestFailure as error:
                failures.append(f"{mode}: {error}")
            if not os.path.exists(f"/proc/{shell}"):
                raise TestFailure(f"{mode}: the shell ended")
            if number == 0:
                failures += axe_clean(page, "status view, agent unavailable")
            set_modes(status="normal")
            poll_now(page)
            wait_until(lambda: "Agent unavailable" not in page.text() and name in page.text(),
                       PAGE_TIMEOUT, f"{mode}: the page to recover", step=0.2)
        expect(harness.shell_pid(desk), shell, "the shell process after every misbehaviour")
        if failures:
            raise TestFailure("\n".join(failures))


CASES = [
    ("port_taken_after_a_crash", port_taken_after_a_crash),
    ("relayed_content_gets_no_rights", relayed_content_gets_no_rights),
    ("misbehaving_agent_keeps_the_window_answering", misbehaving_agent_keeps_the_window_answering),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
