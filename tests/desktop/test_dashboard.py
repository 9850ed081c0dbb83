"""The dashboard page in the real shell against the reference agent (or a hostile stand-in),
driven through WebDriver: what each view shows, what its buttons reach on the desktop, job
deletion, a settings save, an agent outage, and agent texts that carry markup.

    test_dashboard.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace.
"""

import contextlib
import os
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import growing_agent  # noqa: E402
import hostile_agent  # noqa: E402
import silent_agent  # noqa: E402
from harness import Desktop, TestFailure, wait_until  # noqa: E402

# Long enough for a cold WebKit start and the agent's first answer on a busy machine.
STARTUP_TIMEOUT = 60
# The page polls every 5 s and refreshes the open view every 10 s.
PAGE_TIMEOUT = 30


def expect(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


class Page:
    """The dashboard in a shell started by WebDriver, focused so that it polls."""

    def __init__(self, desk, extra_env=None):
        self.desk = desk
        self.driver = desk.start_webdriver(extra_env=extra_env)
        self.driver.wait_for_page(STARTUP_TIMEOUT)
        self.item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        self.window = desk.x.wait_main_window()
        self.focus()

    def focus(self):
        harness.focus_window(self.desk.display, self.window)
        wait_until(lambda: self.driver.execute("return document.hasFocus();"), 10,
                   "the page to have the focus")

    def text(self):
        return self.driver.execute("return document.querySelector('#app').textContent;")

    def wait_text(self, *needles, timeout=PAGE_TIMEOUT):
        """Waits until every needle is in the page's text."""
        def present():
            page = self.text()
            return all(n in page for n in needles)
        try:
            wait_until(present, timeout, f"{needles!r} on the page", step=0.2)
        except TestFailure as error:
            raise TestFailure(f"{error}\npage text: {self.text()[:2000]}") from None

    def click(self, css):
        harness.click_element(self.driver, css)

    def view(self, name):
        self.click(f'nav.tabs [data-view="{name}"]')
        wait_until(lambda: self.driver.execute(
            "return !!document.querySelector(arguments[0]);",
            f'nav.tabs button.active[data-view="{name}"]'), 10, f"the {name} view")

    def values(self, css):
        return self.driver.execute(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.value);", css)

    def exists(self, css):
        return self.driver.execute("return !!document.querySelector(arguments[0]);", css)

    def badge(self):
        return self.driver.execute(
            "const b = document.querySelector('header .status'); return [b.className, b.textContent];")

    def count_requests(self):
        """From now on the page counts the requests it makes, by path."""
        self.driver.execute("""
            if (window.__requests) return;
            window.__requests = {};
            const fetch = window.fetch;
            window.fetch = (url, init) => {
              // The page asks its own origin; the agent's path follows /agent.
              const path = new URL(String(url), location.href).pathname.replace(/^\/agent(?=\/)/, "");
              window.__requests[path] = (window.__requests[path] || 0) + 1;
              return fetch(url, init);
            };""")

    def requests(self, path):
        return self.driver.execute("return (window.__requests || {})[arguments[0]] || 0;", path)

    def wait_requests(self, path, more, timeout=PAGE_TIMEOUT):
        """Waits until the page has asked for `path` `more` times from now. Polls run one at a
        time, so once a poll's request starts, the poll before it has answered and drawn."""
        start = self.requests(path)
        wait_until(lambda: self.requests(path) >= start + more, timeout,
                   f"{more} more requests for {path}")


def jobs_page():
    return harness.agent_get("/jobs?page=1&pageSize=20")["jobs"]


# --- views ------------------------------------------------------------------------------------


def views_show_agent_data():
    with Desktop() as desk:
        page = Page(desk)
        status = harness.agent_get("/status")
        agent, onboarding = status["agent"], status["onboarding"]
        page.wait_text(agent["name"], agent["state"], onboarding["pairCode"], "Pair this device",
                       "Local storage", *status["maintenance"]["storage"].keys())
        expect(page.driver.execute("return document.querySelector('header .status').className;"),
               "status ok" if agent["state"] == "ACTIVE" else "status warn", "status badge")

        page.view("printers")
        printers = harness.agent_get("/getPrinters")
        page.wait_text(*[p["name"] for p in printers])

        page.view("jobs")
        jobs = jobs_page()
        page.wait_text("Local jobs", *[j["_id"] for j in jobs],
                       *{j["template_name"] for j in jobs})
        expect(page.driver.execute(
            "return [...document.querySelectorAll('[data-job-select]')]"
            ".map(e => e.dataset.jobSelect);"),
            [j["_id"] for j in jobs if j["state"] in ("done", "error", "print_error")
             and j["synced"]], "selectable jobs")

        page.view("logs")
        logs = harness.agent_get("/logs/recent?lines=180")
        first_line = logs["data"].splitlines()[0]
        page.wait_text("Local logs", logs["file"], first_line)

        page.view("settings")
        config = harness.agent_get("/retrieveConfig")
        page.wait_text("Settings", "Save settings")
        wait_until(lambda: page.values('input[name="agent_name"]') == [config["agent_name"]],
                   PAGE_TIMEOUT, "the agent name in its field")
        for key in ("agent_port", "label_server", "cups_path", "velkor_issuer"):
            expect(page.values(f'input[name="{key}"]'), [str(config[key])], f"field {key}")
        expect(page.values('select[name="loglevel"]'), [config["loglevel"]], "log level")


# --- the page's data path ---------------------------------------------------------------------


def page_makes_no_connection_of_its_own():
    """Through a walk of every view, the preview and the thumbnails included, every connection
    that the agent accepts comes from the shell itself, and the page's policy blocks nothing:
    the page reaches the agent only through its own origin."""
    with Desktop() as desk:
        # Every connect() to the agent port, by the shell and by every program it starts, the
        # web engine's processes included, is written down with its pid as it is made.
        record = os.path.join(desk.home.root, "agent-connections.txt")
        recorder = os.path.join(desk.build, "tests", "desktop", "libnorvanta_connect_recorder.so")
        if not os.path.exists(recorder):
            raise TestFailure(f"the connect recorder is not built: {recorder}")
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0")
                        if o)
        page = Page(desk, {"LD_PRELOAD": recorder, "NORVANTA_TEST_CONNECT_RECORD": record,
                           "ASAN_OPTIONS": asan})
        shells = set(harness.processes_running(harness.shell_binary(desk.build)))
        if not shells:
            raise TestFailure("no shell process found")
        page.wait_text("Pair this device", "Local storage")
        page.view("printers")
        page.wait_text("Printers")
        page.view("jobs")
        page.wait_text("Local jobs")
        wait_until(lambda: page.driver.execute(
            "const i = [...document.querySelectorAll('img.job-preview')];"
            "return i.length > 0 && i.every(x => x.complete && x.naturalWidth > 0);"),
            PAGE_TIMEOUT, "the thumbnails")
        page.click('[data-action="open-preview"]')
        wait_until(lambda: page.driver.execute(
            "const i = document.querySelector('.preview-image');"
            "return !!i && i.complete && i.naturalWidth > 0;"), PAGE_TIMEOUT, "the preview")
        page.click('.preview-dialog [data-action="close-preview"]')
        page.view("logs")
        page.wait_text("Local logs")
        page.view("settings")
        wait_until(lambda: page.values('input[name="agent_name"]'), PAGE_TIMEOUT,
                   "the settings form")
        time.sleep(1)
        with open(record) as f:
            callers = [int(line) for line in f.read().split()]
        # The shell's own probes and relay are seen: the recorder sees what it should.
        if not shells & set(callers):
            raise TestFailure(f"no connection of the shell {sorted(shells)} was recorded: "
                              f"{callers!r}")
        strangers = sorted(set(callers) - shells)
        if strangers:
            raise TestFailure(f"connections to the agent from other processes than the shell "
                              f"{sorted(shells)}: {strangers!r} (commands: "
                              f"{ {pid: harness.command_line(pid) for pid in strangers} })")
        expect(page.driver.execute("return window.__NORVANTA_POLICY_VIOLATIONS__;"), [],
               "the page's policy violations")


# --- what the page's buttons reach ------------------------------------------------------------


def page_actions_reach_desktop():
    """Each file and folder button of the page, and each native command the page uses, ends at
    the desktop's recorder with the right path or address."""
    with Desktop() as desk:
        files = harness.FileManagerRecorder(desk.bus).start()
        urls = harness.install_url_recorder(desk.home)
        env, opened = harness.install_xdg_open_recorder(desk.home)
        page = Page(desk, env)
        data = os.path.join(desk.home.install_root, "data")
        runtime = os.path.join(data, "runtime")
        status = harness.agent_get("/status")
        job = next(j for j in jobs_page() if j.get("pdf_path") and j.get("svg_available"))
        jid = job["_id"]
        css_job = f'[data-job-id="{jid}"]'

        def file_uri(path):
            return "file://" + urllib.parse.quote(path)

        rows = [
            # name, view, button, recorder, expected record
            ("Show PDF in folder", "jobs", f'[data-action="reveal-job-file"][data-file-kind="pdf"]{css_job}',
             "files", ("ShowItems", [file_uri(f"{runtime}/pdfs/{jid}.pdf")])),
            ("Show SVG in folder", "jobs", f'[data-action="reveal-job-file"][data-file-kind="svg"]{css_job}',
             "files", ("ShowItems", [file_uri(f"{runtime}/svgs/{jid}_1.svg")])),
            # The local file that "Show PDF in folder" reveals, with the default application.
            ("Open PDF", "jobs", f'[data-action="open-pdf"]{css_job}',
             "xdg-open", f"{runtime}/pdfs/{jid}.pdf"),
            ("Open onboarding", "status", '[data-action="open-pairing"]',
             "urls", status["onboarding"]["pairUrl"]),
            ("Open pdfs storage", "status", '[data-action="open-storage-folder"][data-storage-kind="pdfs"]',
             "xdg-open", f"{runtime}/pdfs"),
            ("Open logs storage", "status", '[data-action="open-storage-folder"][data-storage-kind="logs"]',
             "xdg-open", f"{data}/logs"),
            ("Open logs folder", "logs", '[data-action="open-logs-folder"]',
             "xdg-open", f"{data}/logs"),
        ]
        records = {
            "files": lambda: list(files.calls),
            "urls": lambda: harness.read_lines(urls),
            "xdg-open": lambda: harness.read_lines(opened),
        }
        failures = []
        for name, view, css, recorder, expected in rows:
            page.view(view)
            wait_until(lambda: page.driver.execute(
                "return !!document.querySelector(arguments[0]);", css), PAGE_TIMEOUT,
                f"{name}: the button")
            before = len(records[recorder]())
            page.click(css)
            try:
                wait_until(lambda: len(records[recorder]()) > before, 20, f"{name}: a record")
            except TestFailure as error:
                failures.append(f"{error}; page says: {page.text()[:600]}")
                continue
            got = records[recorder]()[before:]
            if got != [expected]:
                failures.append(f"{name}: recorded {got!r}, expected {[expected]!r}")
        if failures:
            raise TestFailure("\n".join(failures))

        # The support report: saved into Downloads, shown selected, its path on the page.
        downloads = os.path.join(desk.home.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        page.view("logs")
        before = len(files.calls)
        page.click('[data-action="save-support-report"]')
        wait_until(lambda: len(files.calls) > before, 40, "Save support report: a record")
        method, uris = files.calls[-1]
        prefix = file_uri(os.path.join(downloads, "norvanta-support-"))
        if method != "ShowItems" or len(uris) != 1 or not uris[0].startswith(prefix) \
                or not uris[0].endswith(".zip"):
            raise TestFailure(f"Save support report: recorded {files.calls[-1]!r}")
        page.wait_text("Support report saved: " + downloads + "/norvanta-support-")


# --- deletion, settings, outage ---------------------------------------------------------------


def delete_two_jobs():
    with Desktop() as desk:
        page = Page(desk)
        page.view("jobs")
        deletable = [j["_id"] for j in jobs_page() if j["state"] == "done" and j["synced"]]
        chosen = deletable[:2]
        if len(chosen) != 2:
            raise TestFailure(f"the agent has fewer than two deletable jobs: {deletable}")
        page.wait_text(*chosen)
        for jid in chosen:
            page.click(f'[data-job-select="{jid}"]')
        page.wait_text("Delete (2)")
        page.click('[data-action="request-delete-local-jobs"]')
        page.wait_text("Delete 2 local jobs?", "Cancel", "Confirm delete")
        page.click('[data-action="confirm-delete-local-jobs"]')

        def gone():
            listed = page.driver.execute(
                "return [...document.querySelectorAll('.job-row [data-action=\"open-preview\"],"
                " .job-row [data-job-select]')].map(e => e.dataset.jobId || e.dataset.jobSelect);")
            return not set(chosen) & set(listed) and "Local jobs" in page.text()
        wait_until(gone, PAGE_TIMEOUT, "the deleted jobs to leave the list")
        text = page.text()
        for jid in chosen:
            if jid in text:
                raise TestFailure(f"{jid} still on the page")
        remaining = [j["_id"] for j in jobs_page()]
        expect([jid for jid in chosen if jid in remaining], [], "deleted jobs still at the agent")
        if not remaining:
            raise TestFailure("the agent lost the other jobs")
        page.wait_text(remaining[0])
        for jid in chosen:
            for path in (f"pdfs/{jid}.pdf", f"svgs/{jid}_1.svg"):
                full = os.path.join(desk.home.install_root, "data", "runtime", path)
                if os.path.exists(full):
                    raise TestFailure(f"{path} is still on disk")


def settings_save_restarts_agent():
    with Desktop() as desk:
        page = Page(desk)
        pid_before = harness.agent_get("/status")["agent"]["pid"]
        page.view("settings")
        wait_until(lambda: page.values('input[name="agent_name"]'), PAGE_TIMEOUT,
                   "the settings form")
        new_name = "Packing bench 7"
        harness.type_into(page.driver, 'input[name="agent_name"]', new_name)
        page.click('form[data-form="settings"] button[type="submit"]')
        page.wait_text("Agent restarted.", timeout=60)
        expect(harness.agent_get("/retrieveConfig")["agent_name"], new_name, "saved agent name")
        # The agent restarts by re-executing itself, so it keeps its pid.
        expect(harness.agent_get("/status")["agent"]["pid"], pid_before, "agent pid")
        page.wait_text(new_name)
        expect(page.values('input[name="agent_name"]'), [new_name], "agent name field")


def agent_outage_and_return():
    """An agent the shell does not own dies: the page says so by itself, and nothing starts it
    again (the shell restarts only its own agent; see the supervision tests); the agent comes
    back: so does the page."""
    with Desktop() as desk:
        root = desk.home.install_root
        env = dict(desk.env(), NORVANTA_INSTALL_ROOT=root,
                   NORVANTA_DATA_DIR=os.path.join(root, "data"),
                   NORVANTA_RUNTIME_DIR=os.path.join(root, "runtime"))
        backend = os.path.join(desk.build, "backend")

        def start_agent():
            agent = subprocess.Popen([os.path.join(backend, "norvanta-agent")], cwd=backend,
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
            desk.processes.append(lambda: harness.kill_group(agent))
            wait_until(harness.agent_health, 20, "the agent to answer")
            return agent

        agent = start_agent()
        page = Page(desk)
        agent_name = harness.agent_get("/status")["agent"]["name"]
        page.wait_text(agent_name)
        agent.kill()
        agent.wait()
        wait_until(lambda: harness.agent_health() is None, 10, "the agent to stop answering")

        page.wait_text("OFFLINE", "The local agent is not running.")
        expect(page.driver.execute(
            "return document.querySelector('[role=alert] h2')?.textContent;"),
            "The local agent is not running.", "the alert while the agent is away")
        expect(page.driver.execute("return document.querySelector('header .status').className;"),
               "status offline", "badge class while the agent is away")
        expect(page.driver.execute(
            "return document.querySelector('.summary div:nth-child(2) strong').textContent;"),
            "0m", "uptime while the agent is away")
        expect(harness.agent_health(), None, "an agent the shell does not own, started again")

        start_agent()
        page.wait_text(agent_name, "Pair this device")
        text = page.text()
        for gone in ("OFFLINE", "The local agent is not running."):
            if gone in text:
                raise TestFailure(f"{gone!r} still on the page after the agent returned")


# --- an agent that sends markup ---------------------------------------------------------------


def running_hostile_agent():
    return running_stand_in(hostile_agent)


def hostile_texts_stay_text():
    text = hostile_agent.text
    with Desktop() as desk, running_hostile_agent():
        page = Page(desk)
        views = [
            ("status", ["agent.name", "agent.tenantName", "agent.state", "control.reason",
                        "onboarding.status", "onboarding.pairCode", "storage.kind"]),
            ("printers", ["printer.name", "printer.status", "printer.macAddress"]),
            ("jobs", ["job._id", "job.template_name", "job.state", "job.printer",
                      "job.reason"]),
            ("logs", ["logs.file", "logs.data"]),
        ]
        for view, fields in views:
            page.view(view)
            page.wait_text(*[text(f) for f in fields])
            # Texts of several hundred letters without a space stay inside the window.
            layout = page.driver.execute("""
                const width = document.documentElement.clientWidth;
                return {
                  scrolls: document.documentElement.scrollWidth > width,
                  outside: [...document.querySelectorAll('#app *')].filter(
                    e => e.getBoundingClientRect().right > width + 0.5).map(e => e.className),
                  badges: [...document.querySelectorAll('.status, .pill')].filter(
                    e => e.getBoundingClientRect().height > 30 || e.title !== e.textContent).length,
                };""")
            expect(layout, {"scrolls": False, "outside": [], "badges": 0}, f"layout of {view}")
        page.view("settings")
        fields = ["agent_name", "agent_port", "label_server", "cups_path", "velkor_issuer",
                  "velkor_app_id", "velkor_client_id", "velkor_client_secret"]
        wait_until(lambda: page.values('input[name="agent_name"]'), PAGE_TIMEOUT,
                   "the settings form")
        for key in fields:
            expect(page.values(f'input[name="{key}"]'), [text(f"config.{key}")], f"field {key}")
        page.wait_text(text("config.version"))

        # The preview loads the agent's SVG, which carries script, as an image.
        page.view("jobs")
        page.click('[data-action="open-preview"]')
        page.wait_text(text("job.template_name"))
        wait_until(lambda: page.driver.execute(
            "const i = document.querySelector('.preview-image');"
            "return !!i && i.complete && i.naturalWidth > 0;"), PAGE_TIMEOUT, "the preview image")

        found = page.driver.execute("""
            return {
              pwned: typeof window.__pwned,
              scripts: document.querySelectorAll('#app script').length,
              frames: document.querySelectorAll('#app iframe').length,
              svgs: document.querySelectorAll('#app svg[onload]').length,
              handlers: [...document.querySelectorAll('#app *')].filter(
                e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
            };""")
        expect(found, {"pwned": "undefined", "scripts": 0, "frames": 0, "svgs": 0,
                       "handlers": 0}, "what the agent's texts made of the page")


def clicks_survive_renders():
    """A render patches the page and keeps the elements that stay, so a render between a
    button's press and its click leaves the pressed button in place and the click reaches it.
    Here forced polls render every few milliseconds, and each tab click must still switch the
    view, found and clicked once, with no retry."""
    with Desktop() as desk:
        page = Page(desk)
        page.wait_text("Pair this device")
        page.driver.execute(
            "setInterval(() => window.dispatchEvent(new Event('focus')), 10);")
        for turn in range(10):
            name = ("printers", "status")[turn % 2]
            css = f'nav.tabs [data-view="{name}"]'
            harness.click_element(page.driver, css)
            wait_until(lambda: page.driver.execute(
                "return !!document.querySelector(arguments[0]);",
                f'nav.tabs button.active[data-view="{name}"]'), 5,
                f"click {turn + 1} to switch to the {name} view")


# --- the user's place across renders ----------------------------------------------------------

TAB = "\ue004"
ENTER = "\ue007"
ESCAPE = "\ue00c"
SPACE = "\ue00d"
SHIFT = "\ue008"
ARROW_RIGHT = "\ue014"
SHIFT_TAB = (SHIFT, TAB)


def keyboard_focus_survives_polls():
    """A keyboard user tabs to a button; two polls later the same button still has the focus."""
    with Desktop() as desk:
        page = Page(desk)
        page.wait_text("Pair this device")
        page.count_requests()
        for view, css in (("status", '[data-action="restart"]'),
                          ("jobs", '[data-action="open-pdf"]'),
                          ("jobs", '[data-action="load-jobs"]')):
            page.view(view)
            wait_until(lambda: page.exists(css), PAGE_TIMEOUT, f"{css} on the page")
            for _ in range(60):
                if page.driver.execute(
                        "return !!document.activeElement?.matches(arguments[0]);", css):
                    break
                harness.press_keys(page.driver, TAB)
            else:
                raise TestFailure(f"Tab never reached {css}")
            page.driver.execute("window.__focused = document.activeElement;")
            page.wait_requests("/status", 3)
            expect(page.driver.execute(
                "return document.activeElement === window.__focused && window.__focused.isConnected;"),
                True, f"focus on {css} after two polls")


def focus_stays_with_its_job():
    """A keyboard user is on one job's "Open PDF"; a new job arrives at the top of the list and
    the next refresh draws it: the focus is still on that job's button, so Enter opens that
    job's PDF."""
    with Desktop() as desk, running_stand_in(growing_agent) as agent:
        env, opened = harness.install_xdg_open_recorder(desk.home)
        page = Page(desk, env)
        pdfs = os.path.join(desk.home.install_root, "data", "runtime", "pdfs")
        os.makedirs(pdfs, exist_ok=True)
        for n in range(1, 5):
            with open(os.path.join(pdfs, f"grow-000{n}.pdf"), "w") as pdf:
                pdf.write("%PDF")
        page.view("jobs")
        page.wait_text("grow-0003", "grow-0001")
        css = '[data-action="open-pdf"][data-job-id="grow-0002"]'
        for _ in range(60):
            if page.driver.execute("return !!document.activeElement?.matches(arguments[0]);", css):
                break
            harness.press_keys(page.driver, TAB)
        else:
            raise TestFailure(f"Tab never reached {css}")
        agent.send_signal(signal.SIGUSR1)
        page.wait_text("grow-0004")
        expect(page.driver.execute(
            "const a = document.activeElement;"
            "return [a.dataset.jobId, a.closest('.job-row') === document.querySelectorAll('.job-row')[2]];"),
            ["grow-0002", True], "focused job after a job arrived at the top")
        harness.press_keys(page.driver, ENTER)
        wait_until(lambda: harness.read_lines(opened), 20, "the opened file")
        expect(harness.read_lines(opened), [os.path.join(pdfs, "grow-0002.pdf")], "opened PDF")


def active(page, css):
    return page.driver.execute("return !!document.activeElement?.matches(arguments[0]);", css)


def keyboard_walk_through_dialogs():
    """From the keyboard only: the delete confirmation takes the focus and gives it back, the
    preview keeps Tab inside and returns the focus to its thumbnail, a busy button keeps
    its focus, and the support report is saved from the keyboard."""
    with Desktop() as desk:
        files = harness.FileManagerRecorder(desk.bus).start()
        page = Page(desk)
        page.view("jobs")
        jobs = jobs_page()
        chosen = next(j["_id"] for j in jobs if j["state"] == "done" and j["synced"])
        shown = next(j["_id"] for j in jobs if j.get("svg_available"))
        page.wait_text(chosen, shown)
        box = f'[data-job-select="{chosen}"]'
        steps = [
            # keys, where the focus must be afterwards
            (("focus", box), SPACE, box),
            (("focus", '[data-action="request-delete-local-jobs"]'), ENTER,
             '[data-action="confirm-delete-local-jobs"]'),
            (None, SHIFT_TAB, '[data-action="cancel-delete-local-jobs"]'),
            (None, ENTER, box),
            (("focus", f'[data-action="open-preview"][data-job-id="{shown}"]'), ENTER,
             '.preview-dialog [data-action="close-preview"]'),
            (None, TAB, '.preview-dialog [data-action="preview-zoom-out"]'),
            (None, SHIFT_TAB, '.preview-dialog [data-action="close-preview"]'),
            (None, SHIFT_TAB, '.preview-dialog [data-action="preview-zoom-in"]'),
            (None, ESCAPE, f'[data-action="open-preview"][data-job-id="{shown}"]'),
        ]
        for number, (setup, key, expected) in enumerate(steps, 1):
            if setup:
                wait_until(lambda: page.exists(setup[1]), PAGE_TIMEOUT, setup[1])
                page.driver.execute("document.querySelector(arguments[0]).focus();", setup[1])
            if key == SHIFT_TAB:
                shift_tab(page.driver)
            else:
                harness.press_keys(page.driver, key)
            try:
                wait_until(lambda: active(page, expected), 5, f"step {number}: focus on {expected}")
            except TestFailure as error:
                where = page.driver.execute("return document.activeElement?.outerHTML.slice(0, 200);")
                raise TestFailure(f"{error}; the focus is on {where}") from None
            if number == 5:
                # The page behind the dialog does not scroll, and the arrows pan the drawing.
                before = page.driver.execute(
                    "return document.querySelector('.preview-image').style.transform;")
                harness.press_keys(page.driver, ARROW_RIGHT)
                wait_until(lambda: page.driver.execute(
                    "return document.querySelector('.preview-image').style.transform;") != before,
                    5, "the arrow key to pan the drawing")
                expect(page.driver.execute(
                    "return getComputedStyle(document.documentElement).overflow;"), "hidden",
                    "the page's overflow behind the dialog")

        page.view("status")
        analyze = '[data-action="maintenance-analyze"]'
        wait_until(lambda: page.exists(analyze), PAGE_TIMEOUT, "Analyze")
        page.driver.execute("document.querySelector(arguments[0]).focus();", analyze)
        harness.press_keys(page.driver, ENTER)
        page.wait_text("items can be removed")
        expect(active(page, analyze), True, "the focus on Analyze after it ran")

        # Tab from "Open logs folder" reaches "Save support report"; Enter saves the report.
        os.makedirs(os.path.join(desk.home.home, "Downloads"), exist_ok=True)
        page.view("logs")
        folder, report = '[data-action="open-logs-folder"]', '[data-action="save-support-report"]'
        wait_until(lambda: page.exists(folder), PAGE_TIMEOUT, "Open logs folder")
        page.driver.execute("document.querySelector(arguments[0]).focus();", folder)
        harness.press_keys(page.driver, TAB)
        wait_until(lambda: active(page, report), 5, "the focus on Save support report")
        harness.press_keys(page.driver, ENTER)
        page.wait_text("Support report saved: ", timeout=60)
        expect(active(page, report), True, "the focus on Save support report after it ran")
        expect([method for method, _ in files.calls], ["ShowItems"], "the report shown")


def shift_tab(driver):
    driver._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
        {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})


# --- accessibility ----------------------------------------------------------------------------

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "node_modules",
                   "axe-core", "axe.min.js")

AXE_RUN = """
const done = arguments[0];
axe.run(document, {resultTypes: ["violations"]}).then(
  (r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(", ")}`)),
  (e) => done([`axe did not run: ${e}`]));
"""


def axe_violations(page):
    """axe-core's serious and critical findings on the page as it is now."""
    if not page.driver.execute("return typeof window.axe === 'object';"):
        with open(AXE) as f:
            page.driver.execute(f.read() + "\nreturn true;")
    return page.driver.execute_async(AXE_RUN, timeout=120)


def axe_finds_no_serious_violations():
    """axe-core on every page state a user meets: each view, the delete confirmation, the open
    preview and an outage. Any serious or critical finding fails."""
    with Desktop() as desk:
        page = Page(desk)
        jobs = jobs_page()
        deletable = next(j["_id"] for j in jobs if j["state"] == "done" and j["synced"])
        previewed = next(j["_id"] for j in jobs if j.get("svg_available"))

        def view(name, *needles):
            def show():
                page.view(name)
                page.wait_text(*needles)
            return show

        def confirming():
            view("jobs", deletable)()
            page.click(f'[data-job-select="{deletable}"]')
            page.click('[data-action="request-delete-local-jobs"]')
            page.wait_text("Confirm delete")

        def previewing():
            page.click('[data-action="cancel-delete-local-jobs"]')
            page.click(f'[data-action="open-preview"][data-job-id="{previewed}"]')
            wait_until(lambda: page.driver.execute(
                "const i = document.querySelector('.preview-image');"
                "return !!i && i.complete && i.naturalWidth > 0;"), PAGE_TIMEOUT, "the preview")

        states = [
            ("status view", view("status", "Pair this device", "Local storage")),
            ("printers view", view("printers", *[p["name"] for p in harness.agent_get("/getPrinters")])),
            ("jobs view", view("jobs", *[j["_id"] for j in jobs])),
            ("logs view", view("logs", "Local logs", "serving on")),
            ("settings view", view("settings", "Save settings")),
            ("delete confirmation", confirming),
            ("preview open", previewing),
        ]
        failures = axe_states(page, states)

    # The outage against an agent the shell does not own, so that nothing starts it again.
    with Desktop() as desk, running_stand_in(growing_agent) as agent:
        page = Page(desk)

        def outage():
            view("jobs", "grow-0001")()
            agent.kill()
            page.wait_text("OFFLINE", "Last updated")

        failures += axe_states(page, [
            ("outage, jobs view", outage),
            ("outage, status view", view("status", "The local agent is not running.")),
        ])
    if failures:
        raise TestFailure("\n".join(failures))


def axe_states(page, states):
    """Brings the page into each state in turn and returns axe's findings, named by state."""
    failures = []
    for name, show in states:
        show()
        found = axe_violations(page)
        print(f"note: axe, {name}: {len(found)} serious or critical", flush=True)
        failures += [f"{name}: {v}" for v in found]
    return failures


def resize(page, width, height):
    subprocess.run(["xdotool", "windowsize", "--sync", str(page.window.id), str(width),
                    str(height)], env=dict(os.environ, DISPLAY=page.desk.display),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=False)
    wait_until(lambda: page.driver.execute("return [innerWidth, innerHeight];") == [width, height],
               10, f"a window of {width} x {height}")


CUT_WITHOUT_TOOLTIP = """
return [...document.querySelectorAll('#app *')].filter((e) =>
  getComputedStyle(e).textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1
  && e.title !== e.textContent).map((e) => e.textContent);
"""


def layout_at_window_sizes():
    """The page at the sizes users give it: at 560 x 720 the storage tiles keep "Open" on one
    line and their folder names whole; at 1200 px the page keeps a reading width; at 400 x 600
    every text cut short carries its whole text as a tooltip."""
    with Desktop() as desk:
        page = Page(desk)
        page.wait_text("Pair this device", "Local storage")
        resize(page, 560, 720)
        tiles = page.driver.execute("""
            return [...document.querySelectorAll('.storage-item')].map((t) => {
              const kind = t.querySelector('.storage-kind');
              const open = document.createRange();
              open.selectNodeContents(t.querySelector('.storage-open'));
              return [kind.textContent, kind.scrollWidth <= kind.clientWidth,
                      open.getClientRects().length];
            });""")
        if not tiles:
            raise TestFailure("no storage tiles on the page")
        expect([t for t in tiles if not t[1] or t[2] != 1], [],
               "tiles with a cut name or a broken Open at 560 x 720")

        resize(page, 1200, 800)
        width = page.driver.execute(
            "return document.querySelector('.shell').getBoundingClientRect().width;")
        if width > 1000:
            raise TestFailure(f"the page is {width} px wide at 1200 px")

        resize(page, 400, 600)
        for view, needle in (("status", "Local storage"), ("jobs", jobs_page()[0]["_id"]),
                             ("printers", "Local printers")):
            page.view(view)
            page.wait_text(needle)
            expect(page.driver.execute(CUT_WITHOUT_TOOLTIP), [],
                   f"texts cut short without a tooltip in the {view} view at 400 x 600")


def log_selection_survives_poll():
    """Text selected in the log stays selected while a poll reads the unchanged log again."""
    with Desktop() as desk:
        page = Page(desk)
        page.view("logs")
        page.wait_text("Local logs", "serving on")
        page.count_requests()
        log_text = "return document.querySelector('[data-log-output]').textContent;"
        before = page.driver.execute(log_text)
        selected = page.driver.execute("""
            const text = document.querySelector('[data-log-output]').firstChild;
            const range = document.createRange();
            range.setStart(text, 5);
            range.setEnd(text, Math.min(60, text.length));
            getSelection().removeAllRanges();
            getSelection().addRange(range);
            window.__selectedNode = text;
            return getSelection().toString();""")
        page.wait_requests("/logs/recent", 2)
        expect(page.driver.execute(log_text), before, "the log during the poll (fixture)")
        expect(page.driver.execute(
            "const s = getSelection();"
            "return [s.toString(), s.anchorNode === window.__selectedNode, s.anchorNode.isConnected];"),
            [selected, True, True], "the selection after the poll")


# --- an agent that stops answering ------------------------------------------------------------


@contextlib.contextmanager
def running_stand_in(module):
    proc = subprocess.Popen([sys.executable, module.__file__, str(harness.AGENT_PORT)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        wait_until(harness.agent_health, 20, f"the {module.__name__} stand-in to answer")
        yield proc
    finally:
        harness.kill_group(proc)


def silent_agent_shows_and_recovers():
    """An agent that takes requests and never answers: within the 10 s limit and one poll the
    page no longer shows it as active; when it answers again, the page recovers by itself."""
    with Desktop() as desk, running_stand_in(silent_agent) as agent:
        page = Page(desk)
        page.wait_text(silent_agent.NAME)
        expect(page.badge(), ["status ok", "ACTIVE"], "badge while the agent answers")
        agent.send_signal(signal.SIGUSR1)
        silent_since = time.monotonic()
        page.wait_text("Agent unavailable", "The agent did not answer within 10 s",
                       timeout=10 + 5 + 5)
        expect(page.badge(), ["status offline", "OFFLINE"], "badge while the agent is silent")
        print(f"note: silence shown after {time.monotonic() - silent_since:.1f} s", flush=True)
        agent.send_signal(signal.SIGUSR2)
        wait_until(lambda: page.badge() == ["status ok", "ACTIVE"], PAGE_TIMEOUT,
                   "the page to recover")
        if "Agent unavailable" in page.text():
            raise TestFailure("'Agent unavailable' still on the page after the agent answered")


# --- restart and the clipboard ----------------------------------------------------------------


def agent_log():
    """The agent's recent log; empty while it is away."""
    try:
        return harness.agent_get("/logs/recent?lines=1000")["data"]
    except OSError:
        return ""


def restart_agent_and_recovery():
    """"Restart agent" asks the agent with the page's origin; the page waits and recovers."""
    with Desktop() as desk:
        page = Page(desk)
        page.wait_text("Pair this device", "Restart agent")
        starts = agent_log().count("serving on")
        page.click('[data-action="restart"]')
        page.wait_text("Restarting agent")
        wait_until(lambda: agent_log().count("serving on") > starts, PAGE_TIMEOUT,
                   "the agent to start again")
        if "Restart requested" not in agent_log():
            raise TestFailure("the agent did not log the restart request")
        wait_until(lambda: "Restarting agent" not in page.text(), PAGE_TIMEOUT,
                   "the busy panel to go")
        page.wait_text("Pair this device", "Restart agent")
        expect(page.badge(), ["status ok", "ACTIVE"], "badge after the restart")


def clipboard(desk):
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                            timeout=10, env=dict(os.environ, DISPLAY=desk.display))
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


def copy_link_and_log_reach_clipboard():
    """"Copy link" and "Copy log" write the webview's real clipboard; xclip reads it back."""
    with Desktop() as desk:
        page = Page(desk)
        link = harness.agent_get("/status")["onboarding"]["pairUrl"]
        page.wait_text("Pair this device")
        page.click('[data-action="copy-pairing"]')
        page.wait_text("Copied")
        wait_until(lambda: clipboard(desk) == link, 10, "the pairing link in the clipboard")

        page.view("logs")
        page.wait_text("Local logs", "serving on")
        shown = page.driver.execute(
            "return document.querySelector('[data-log-output]').textContent;")
        page.click('[data-action="copy-logs"]')
        page.wait_text("Copied")
        wait_until(lambda: clipboard(desk) == shown, 10, "the log in the clipboard")


CASES = [
    ("views_show_agent_data", views_show_agent_data),
    ("page_actions_reach_desktop", page_actions_reach_desktop),
    ("page_makes_no_connection_of_its_own", page_makes_no_connection_of_its_own),
    ("delete_two_jobs", delete_two_jobs),
    ("settings_save_restarts_agent", settings_save_restarts_agent),
    ("agent_outage_and_return", agent_outage_and_return),
    ("hostile_texts_stay_text", hostile_texts_stay_text),
    ("clicks_survive_renders", clicks_survive_renders),
    ("keyboard_focus_survives_polls", keyboard_focus_survives_polls),
    ("focus_stays_with_its_job", focus_stays_with_its_job),
    ("keyboard_walk_through_dialogs", keyboard_walk_through_dialogs),
    ("axe_finds_no_serious_violations", axe_finds_no_serious_violations),
    ("layout_at_window_sizes", layout_at_window_sizes),
    ("log_selection_survives_poll", log_selection_survives_poll),
    ("silent_agent_shows_and_recovers", silent_agent_shows_and_recovers),
    ("restart_agent_and_recovery", restart_agent_and_recovery),
    ("copy_link_and_log_reach_clipboard", copy_link_and_log_reach_clipboard),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
