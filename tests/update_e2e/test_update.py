"""The whole-application update in the real shell, from the page's install button to the new
shell: the installed 2.4.15 test shell finds 2.4.16 on the loopback release server, downloads and
verifies it, stops its agent and hands over to the per-user installer, which puts 2.4.16 in place
and starts it.

    test_update.py <case>      (NORVANTA_BUILD_DIR, NORVANTA_UPDATE_E2E_DIR,
                                NORVANTA_UPDATE_E2E_PORT and NORVANTA_MINISIGN come from ctest)

WebDriver follows only the shell it started, so once the old shell has gone the new one is
checked through what it leaves on the system: its tray item's registration with the watcher
stand-in, its process and installed files, and the agent it starts.
"""

import base64
import contextlib
import filecmp
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import harness  # noqa: E402
from harness import Desktop, TestFailure, wait_until  # noqa: E402

E2E = os.environ.get("NORVANTA_UPDATE_E2E_DIR", "")
PORT = int(os.environ.get("NORVANTA_UPDATE_E2E_PORT", "0"))
MINISIGN = os.environ.get("NORVANTA_MINISIGN", "minisign")
OLD, NEW = "2.4.15", "2.4.16"
INSTALLER_NAME = f"norvanta-label-agent-desktop-{NEW}-linux-x86_64.run"
PROGRAM = "norvanta-labels-agent"
# A cold WebKit start plus the agent's first answer on a busy (or sanitizer) build.
STARTUP_TIMEOUT = 90

UPDATES_PANEL_JS = """
    const panel = [...document.querySelectorAll('section.panel')]
        .find(s => s.querySelector('h2')?.textContent === 'Updates');
    if (!panel) return null;
    const message = panel.querySelector('.form-message');
    return {message: message ? message.textContent : null,
            error: !!panel.querySelector('.form-message.error-text'),
            install: panel.querySelector('[data-action="install-update"]')?.textContent ?? null};
"""

# Records every message the Updates panel shows from now on, in order, without repeats.
RECORD_MESSAGES_JS = """
    window.__updateMessages = [];
    const note = () => {
        const panel = [...document.querySelectorAll('section.panel')]
            .find(s => s.querySelector('h2')?.textContent === 'Updates');
        const text = panel?.querySelector('.form-message')?.textContent;
        const seen = window.__updateMessages;
        if (text && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body,
        {childList: true, subtree: true, characterData: true});
    note();
"""


def expect(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


def gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


class Release:
    """The release server's folder and process: the 2.4.16 installer, its signature by the
    given key, and the manifest at the endpoint's path."""

    def __init__(self, root, key, installer_name=INSTALLER_NAME, installer_bytes=None,
                 platform="linux-x86_64-run"):
        self.root = os.path.join(root, "release-server")
        os.makedirs(os.path.join(self.root, "latest"))
        self.log = os.path.join(root, "release-server.log")
        self.installer_name = installer_name
        installer = os.path.join(self.root, installer_name)
        if installer_bytes is None:
            shutil.copyfile(os.path.join(E2E, "release", installer_name), installer)
        else:
            with open(installer, "wb") as f:
                f.write(installer_bytes)
        subprocess.run([MINISIGN, "-S", "-s", os.path.join(E2E, "keys", key), "-m", installer,
                        "-t", f"norvanta-label-agent-desktop {NEW} {installer_name}"],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(installer + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {
            "version": NEW,
            "notes": f"Norvanta Labels Agent {NEW}",
            "pub_date": "2026-12-01T10:00:00Z",
            "platforms": {platform: {
                "url": f"https://127.0.0.1:{PORT}/{installer_name}", "signature": signature}},
        }
        with open(os.path.join(self.root, "latest", "linux-x86_64.json"), "w") as f:
            json.dump(manifest, f)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "release_server.py"),
             "--root", self.root, "--port", str(PORT), "--log", self.log,
             "--cert", os.path.join(E2E, "keys", "server.pem"),
             "--key", os.path.join(E2E, "keys", "server.key")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_until(self._listening, 15, "the release server to listen")

    def _listening(self):
        if self.proc.poll() is not None:
            raise TestFailure(f"the release server ended: {self.proc.stderr.read().decode()}")
        import socket
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
                return True
        except OSError:
            return False

    def requests(self):
        try:
            with open(self.log) as f:
                return f.read().split()
        except OSError:
            return []

    def stop(self):
        harness.kill_group(self.proc)


class World:
    """One test's desktop with 2.4.15 installed where the per-user installer puts the program,
    the release server, and the old shell started from its installation through WebDriver."""

    def __init__(self, stack, key="release.key", extra_env=None, app=f"app-{OLD}",
                 release=None):
        self.desk = stack.enter_context(Desktop())
        home = self.desk.home
        self.app = app
        self.app_dir = os.path.join(home.data_home, "norvanta-label-agent-desktop")
        shutil.copytree(os.path.join(E2E, app), self.app_dir, symlinks=True)
        # Only the old installation has this file; a whole replacement takes it away.
        with open(os.path.join(self.app_dir, "only-in-old"), "w") as f:
            f.write(OLD)
        self.shell_path = os.path.join(self.app_dir, PROGRAM)
        self.release = Release(home.root, key, **(release or {}))
        stack.callback(self.release.stop)
        # Whatever runs from the installation (the new shell, in its own session) goes too.
        stack.callback(self._kill_installed_shells)

        # The updater's private copies of the installer go below the test's own folder.
        self.tmp = os.path.join(home.root, "tmp")
        os.makedirs(self.tmp)
        env = dict({"TMPDIR": self.tmp}, **(extra_env or {}))
        self.driver = self.desk.start_webdriver(binary=self.shell_path, extra_env=env)
        self.driver.wait_for_page(timeout=STARTUP_TIMEOUT)
        self.item = self.desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        self.old_shell = self.installed_shells()
        if len(self.old_shell) != 1:
            raise TestFailure(f"expected one shell from {self.shell_path}: {self.old_shell}")
        self.old_shell = self.old_shell[0]
        self.old_agents = self.agents()
        if not self.old_agents:
            raise TestFailure("the shell started no agent")
        # The silent check at start-up finds the release.
        wait_until(lambda: (self.panel() or {}).get("install") == f"Install {NEW}",
                   STARTUP_TIMEOUT, f"the panel to offer {NEW}")
        expect(self.panel()["message"], f"Version {NEW} is ready to install.", "panel message")

    def installer_copies(self):
        return [n for n in os.listdir(self.tmp) if n.startswith("norvanta-update-")]

    def installed_shells(self):
        return harness.processes_running(self.shell_path)

    def agents(self):
        return harness.processes_running(self.desk.installed_agent)

    def _kill_installed_shells(self):
        for pid in self.installed_shells():
            if pid != getattr(self, "old_shell", None):
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(pid, 9)
        harness.kill_pids(self.installed_shells())

    def js(self, script, timeout=10):
        return self.driver._session("POST", "/execute/sync", {"script": script, "args": []},
                                    timeout=timeout)

    def panel(self):
        return self.js(UPDATES_PANEL_JS)

    def press_install(self):
        self.js(RECORD_MESSAGES_JS)
        self.js("document.querySelector('[data-action=\"install-update\"]').click();")

    def messages(self, timeout=5):
        return self.js("return window.__updateMessages;", timeout=timeout)

    def expect_failure_shown(self, expected, timeout=STARTUP_TIMEOUT):
        """Waits for the install flow to end with an "Update failed: ..." message."""
        panel = wait_until(lambda: (lambda p: p if p and p["message"]
                                    and p["message"].startswith("Update failed: ")
                                    and p["install"] != "Installing" else None)(self.panel()),
                           timeout, "the install flow to fail")
        expect(panel["message"], expected, "panel message")
        expect(panel["error"], True, "message drawn as an error")

    def expect_one_download(self):
        """The installer was fetched once, after the manifest; a shell that WebDriver had to
        start again may have fetched the manifest more than once."""
        requests = self.release.requests()
        expect([r for r in requests if r != "/latest/linux-x86_64.json"],
               [f"/{self.release.installer_name}"], "installer requests")
        expect(requests[0], "/latest/linux-x86_64.json", "first request")

    def expect_installation_untouched(self):
        if not filecmp.cmp(self.shell_path, os.path.join(E2E, self.app, PROGRAM),
                           shallow=False):
            raise TestFailure("the installed program changed")
        if not os.path.exists(os.path.join(self.app_dir, "only-in-old")):
            raise TestFailure("the installation was replaced")


def percentages(messages):
    prefix = "Downloading update: "
    return [int(m[len(prefix):-1]) for m in messages if m.startswith(prefix)]


def installs_newer_release():
    with contextlib.ExitStack() as stack:
        world = World(stack)
        desk = world.desk
        world.press_install()

        # Follow the page until its shell ends: the installer has been started.
        seen = []
        def old_shell_ended():
            with contextlib.suppress(Exception):
                seen[:] = world.messages(timeout=3)
            return gone(world.old_shell)
        wait_until(old_shell_ended, 120, "the old shell to hand over to the installer",
                   step=0.1)
        # What the panel showed before the button was pressed is recorded too.
        first = "Preparing the complete application update..."
        if first not in seen:
            raise TestFailure(f"the install flow did not start: {seen}")
        seen = seen[seen.index(first):]
        if seen[1:2] != ["Downloading the complete application update..."]:
            raise TestFailure(f"the download did not start first: {seen}")
        # The old shell may end before the page draws its last message.
        last = "Download verified. Installing and restarting..."
        if last in seen and seen[-1] != last:
            raise TestFailure(f"messages after the verified download: {seen}")
        steps = percentages(seen)
        if not steps or steps != sorted(steps) or not any(0 < p < 100 for p in steps):
            raise TestFailure(f"no download progress in {seen}")
        if any("failed" in m for m in seen):
            raise TestFailure(f"a failure was shown: {seen}")
        world.expect_one_download()

        # The new shell comes up from the same place and registers its own tray item.
        new_item = desk.watcher.wait_for_registration(count=2, timeout=STARTUP_TIMEOUT)
        if new_item.name == world.item.name:
            raise TestFailure("the second registration came from the old shell's connection")
        new_shell = wait_until(lambda: [p for p in world.installed_shells()
                                        if p != world.old_shell], 30, "the new shell's process")
        expect(len(new_shell), 1, "shells running from the installation")
        new_shell = new_shell[0]
        if not filecmp.cmp(world.shell_path, os.path.join(E2E, f"app-{NEW}", PROGRAM),
                           shallow=False):
            raise TestFailure(f"{world.shell_path} is not the {NEW} program")
        if os.path.exists(os.path.join(world.app_dir, "only-in-old")):
            raise TestFailure("the old installation was not replaced whole")
        with open(os.path.join(world.app_dir, "backend", "version.json")) as f:
            json.load(f)
        leftovers = [n for n in os.listdir(desk.home.data_home)
                     if n.startswith(".norvanta-label-agent-desktop.")]
        expect(leftovers, [], "installer staging folders")
        expect(world.installer_copies(), [], "the updater's copy of the installer")

        # The old agent was stopped before the hand-over, so the new shell started its own.
        for pid in world.old_agents:
            if not gone(pid):
                raise TestFailure(f"the old agent {pid} still runs")
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer again")
        new_agents = world.agents()
        expect([parent_of(p) for p in new_agents], [new_shell], "the new agent's parent")
        if set(new_agents) & set(world.old_agents):
            raise TestFailure("the agent was not restarted")
        expect(new_item.properties()["Title"], harness.PRODUCT_NAME, "new tray item title")


def installer_fails_to_start():
    """The installer is a shell script run by "sh"; on a PATH without it the install step
    cannot start it, after the agent was already stopped."""
    with contextlib.ExitStack() as stack:
        bin_dir = os.path.join(stack.enter_context(_temp_dir()), "bin")
        os.makedirs(bin_dir)
        os.symlink(shutil.which("WebKitWebDriver"), os.path.join(bin_dir, "WebKitWebDriver"))
        world = World(stack, extra_env={"PATH": bin_dir})
        world.press_install()
        world.expect_failure_shown("Update failed: Failed to install package")
        world.expect_one_download()
        seen = world.messages()
        if not percentages(seen):
            raise TestFailure(f"no download progress in {seen}")

        # The recovery started the agent again: another process, answering, owned by the shell.
        if harness.agent_health() is None:
            raise TestFailure("the agent does not answer after the recovery")
        agents = world.agents()
        if not agents or set(agents) & set(world.old_agents):
            raise TestFailure(f"agent not restarted: before {world.old_agents}, now {agents}")
        expect([parent_of(p) for p in agents], [world.old_shell], "the agent's parent")
        expect(gone(world.old_shell), False, "old shell ended")
        world.expect_installation_untouched()
        expect(world.installer_copies(), [], "the updater's copy of the installer")
        expect(len(world.desk.watcher.registrations), 1, "tray item registrations")


def foreign_signature():
    """A release signed with a key the shell does not trust is refused after the download,
    before anything is stopped or started."""
    with contextlib.ExitStack() as stack:
        world = World(stack, key="foreign.key")
        world.press_install()
        world.expect_failure_shown(
            "Update failed: The signature was created with a different key than the one "
            "provided")
        world.expect_one_download()
        expect(world.agents(), world.old_agents, "agent processes")
        if harness.agent_health() is None:
            raise TestFailure("the agent stopped answering")
        expect(gone(world.old_shell), False, "old shell ended")
        world.expect_installation_untouched()
        expect(world.installer_copies(), [], "installer copies")
        time.sleep(1)
        expect(len(world.desk.watcher.registrations), 1, "tray item registrations")


def expect_old_shell_back(world):
    """After an installer that failed once the old shell had handed over: the old program runs
    again from the untouched installation, with its tray item and an agent of its own."""
    desk = world.desk
    wait_until(lambda: gone(world.old_shell), 120, "the old shell to hand over to the installer")
    item = desk.watcher.wait_for_registration(count=2, timeout=STARTUP_TIMEOUT)
    if item.name == world.item.name:
        raise TestFailure("the second registration came from the old shell's connection")
    shells = wait_until(lambda: [p for p in world.installed_shells() if p != world.old_shell],
                        30, "a shell started again")
    expect(len(shells), 1, "shells running from the installation")
    world.expect_installation_untouched()
    wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer again")
    agents = world.agents()
    expect([parent_of(p) for p in agents], shells, "the agent's parent")
    if set(agents) & set(world.old_agents):
        raise TestFailure("the old agent still runs")
    expect(item.properties()["Title"], harness.PRODUCT_NAME, "tray item title")


def failed_install_restarts_old_shell():
    """The per-user installer waits for the old shell to end and then cannot write its payload
    (a `cp` that refuses the staging folder): it puts nothing in place, and the old program is
    started again."""
    with contextlib.ExitStack() as stack:
        bin_dir = os.path.join(stack.enter_context(_temp_dir()), "bin")
        os.makedirs(bin_dir)
        refused = os.path.join(bin_dir, "refused.log")
        with open(os.path.join(bin_dir, "cp"), "w") as f:
            f.write("#!/bin/sh\n"
                    "case \"$*\" in *norvanta-label-agent-desktop.new.*)\n"
                    f"    echo \"$*\" >> '{refused}'; echo 'cp: No space left on device' >&2\n"
                    "    exit 1 ;;\n"
                    "esac\n"
                    f"exec {shutil.which('cp')} \"$@\"\n")
        os.chmod(os.path.join(bin_dir, "cp"), 0o755)
        path = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        world = World(stack, extra_env={"PATH": path})
        world.press_install()
        expect_old_shell_back(world)
        if not harness.read_lines(refused):
            raise TestFailure("the installer never tried to write its payload")
        leftovers = [n for n in os.listdir(world.desk.home.data_home)
                     if n.startswith(".norvanta-label-agent-desktop.")]
        expect(leftovers, [], "installer staging folders")


# A package that only has to pass as one: pkexec never gets to open it.
MANAGED = "Updates are managed by your organisation."
POLICY_LOG_LINE = ("Update policy: off, from /etc/norvanta/labels-agent.json (updateMode); "
                   "updates are managed")


def policy_off_makes_no_request():
    """The machine's policy file says "off" (the test runs in a mount namespace of its own,
    where /etc/norvanta/labels-agent.json holds {"updateMode": "off"}): the shell starts, says
    so in its log, and sends not one request to the release server, which offers 2.4.16 all
    the while; the page shows the policy's text instead of the check button, and a check asked
    through the bridge, as the page's own timer or any other caller would, is refused with it."""
    with open("/etc/norvanta/labels-agent.json") as f:
        expect(json.load(f), {"updateMode": "off"}, "the policy file in this namespace")
    with contextlib.ExitStack() as stack:
        desk = stack.enter_context(Desktop())
        app_dir = os.path.join(desk.home.data_home, "norvanta-label-agent-desktop")
        shutil.copytree(os.path.join(E2E, f"app-{OLD}"), app_dir, symlinks=True)
        release = Release(desk.home.root, "release.key")
        stack.callback(release.stop)
        tmp = os.path.join(desk.home.root, "tmp")
        os.makedirs(tmp)
        driver = desk.start_webdriver(binary=os.path.join(app_dir, PROGRAM),
                                      extra_env={"TMPDIR": tmp})
        driver.wait_for_page(timeout=STARTUP_TIMEOUT)
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        js = lambda script: driver._session("POST", "/execute/sync",  # noqa: E731
                                            {"script": script, "args": []}, timeout=10)
        panel_text = """
            const panel = [...document.querySelectorAll('section.panel')]
                .find(s => s.querySelector('h2')?.textContent === 'Updates');
            return panel ? [panel.querySelector('p').textContent,
                            [...panel.querySelectorAll('button')].map(b => b.textContent)] : null;
        """
        wait_until(lambda: (js(panel_text) or [None])[0] == MANAGED, STARTUP_TIMEOUT,
                   "the update panel to show the policy's text")
        expect(js(panel_text), [MANAGED, []], "the update panel")
        expect(driver.invoke("application_update_mode"), ("ok", "managed"), "update mode")
        # Every operation refuses, the check first, whoever asks.
        for name, args in [("updater.check", {"timeout": 30000}),
                           ("updater.download", {"rid": 1}),
                           ("updater.download_and_install", {"rid": 1})]:
            expect(driver.invoke(name, args), ("error", MANAGED), name)
        time.sleep(2)  # a request sent in error would have reached the server by now
        expect(release.requests(), [], "requests at the release server")
        log = os.path.join(desk.home.install_root, "data", "logs", "desktop-shell.log")
        with open(log, encoding="utf-8") as f:
            lines = [line.rstrip("\n").split("] ", 1)[-1] for line in f]
        if POLICY_LOG_LINE not in lines:
            raise TestFailure(f"the shell's log does not name the policy: {lines}")


DEB_NAME = f"norvanta-label-agent-desktop_{NEW}_amd64.deb"
DEB_BYTES = b"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n"


def failed_package_install_restarts_old_shell():
    """The package build installs through pkexec and apt. A dismissed password prompt (a pkexec
    stand-in that exits 126) installs nothing, and the old program is started again."""
    with contextlib.ExitStack() as stack:
        bin_dir = os.path.join(stack.enter_context(_temp_dir()), "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(bin_dir, "pkexec.log")
        # The stand-in keeps what the root script would have been handed.
        with open(os.path.join(bin_dir, "pkexec"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{calls}'\n"
                    f"cp \"$2\" '{bin_dir}/handed.deb'; cp \"$3\" '{bin_dir}/handed.deb.minisig'\n"
                    "exit 126\n")
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
        path = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        world = World(stack, extra_env={"PATH": path}, app=f"app-{OLD}-deb",
                      release=dict(installer_name=DEB_NAME, installer_bytes=DEB_BYTES,
                                   platform="linux-x86_64-deb"))
        world.press_install()
        expect_old_shell_back(world)
        # One call, one argument a line: the package's fixed install script, the downloaded
        # file and its .minisig beside it, which the script verifies with the release key.
        lines = harness.read_lines(calls)
        if (len(lines) != 3 or not lines[0].endswith("/install-deb-update")
                or not lines[1].endswith(".deb") or lines[2] != lines[1] + ".minisig"):
            raise TestFailure(f"pkexec was asked for: {lines!r}")
        handed = os.path.join(bin_dir, "handed.deb")
        checked = subprocess.run(
            [MINISIGN, "-V", "-q", "-p", os.path.join(E2E, "keys", "release.pub"), "-m", handed,
             "-x", handed + ".minisig"], capture_output=True, text=True)
        if checked.returncode != 0:
            raise TestFailure(f"the handed package does not verify: {checked.stderr}")


def background_shell_checks_without_a_page():
    """A shell started in the background and never opened has no page, so it runs the automatic
    check itself: at start and again after the (shortened) interval. Opening the window then
    shows the offer it found, without a new request."""
    from test_webview_release import JoinedDriver, engine_processes
    with contextlib.ExitStack() as stack:
        desk = stack.enter_context(Desktop())
        app_dir = os.path.join(desk.home.data_home, "norvanta-label-agent-desktop")
        shutil.copytree(os.path.join(E2E, f"app-{OLD}"), app_dir, symlinks=True)
        release = Release(desk.home.root, "release.key")
        stack.callback(release.stop)
        target = f"127.0.0.1:{harness.free_port()}"
        shell = desk.start_shell(
            binary=os.path.join(app_dir, PROGRAM), args=["--background"],
            extra_env={"WEBKIT_INSPECTOR_SERVER": target,
                       "NORVANTA_UPDATE_CHECK_INTERVAL_MS": "8000"})
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        manifest = "/latest/linux-x86_64.json"
        checks = lambda: release.requests().count(manifest)  # noqa: E731
        wait_until(lambda: checks() >= 1, STARTUP_TIMEOUT, "the check at start")
        wait_until(lambda: checks() >= 2, 30, "the check after the interval")
        expect(engine_processes(shell), [], "engine processes of a shell never opened")
        before = checks()
        item.activate(5, 5)
        driver = JoinedDriver(target, desk.home.root)
        desk.processes.append(driver.quit)
        driver.wait_for_page(STARTUP_TIMEOUT)
        panel = lambda: driver.execute(UPDATES_PANEL_JS)  # noqa: E731
        wait_until(lambda: (panel() or {}).get("install") == f"Install {NEW}", STARTUP_TIMEOUT,
                   f"the opened window to offer {NEW}")
        expect(panel()["message"], f"Version {NEW} is ready to install.", "panel message")
        time.sleep(1)
        expect(checks(), before, "manifest requests after the window opened")


@contextlib.contextmanager
def _temp_dir():
    import tempfile
    path = tempfile.mkdtemp(prefix="norvanta-update-e2e-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


CASES = [
    ("installs_newer_release", installs_newer_release),
    ("installer_fails_to_start", installer_fails_to_start),
    ("foreign_signature", foreign_signature),
    ("failed_install_restarts_old_shell", failed_install_restarts_old_shell),
    ("failed_package_install_restarts_old_shell", failed_package_install_restarts_old_shell),
    # Run by ctest inside with_policy_file.sh, which puts the policy file in place.
    ("policy_off_makes_no_request", policy_off_makes_no_request),
    ("background_shell_checks_without_a_page", background_shell_checks_without_a_page),
]

if __name__ == "__main__":
    if not E2E or not PORT:
        raise SystemExit("run through ctest: NORVANTA_UPDATE_E2E_DIR and _PORT are not set")
    harness.run_cases(CASES)
