"""The real shell saying what is wrong: a start failure shown in a dialog (or, at sign-in, in the
tray with a notification), and the tray icon, its status and the notifications following the
agent's state.

    test_status.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace;
the cases with another user's listener need root, to run it as uid 65534.
"""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PRODUCT_NAME, AGENT_PORT, Desktop, TestFailure, wait_until  # noqa: E402
from test_shell import STARTUP_TIMEOUT, expect, started  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PORT_TAKEN = "Port 49210 is held by a program of another user"
PORT_TAKEN_TOOLTIP = f"{PRODUCT_NAME} (port 49210 is used by another user)"
GAVE_UP = ("The label agent stopped and could not be started again. Open the dashboard to try "
           "again.")
DIALOG_ROLE = "norvanta-start-failure"
NOBODY = 65534

LISTENER = f"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", {AGENT_PORT}))
s.listen(16)
sys.stdout.write("L\\n"); sys.stdout.flush()
body = b'{{"product":"norvanta-label-agent","generation":2}}'
while True:
    c, _ = s.accept()
    try:
        c.recv(512)
        c.sendall(b"HTTP/1.1 200 OK\\r\\nConnection: close\\r\\nContent-Length: "
                  + str(len(body)).encode() + b"\\r\\n\\r\\n" + body)
    finally:
        c.close()
"""


@contextlib.contextmanager
def listener_of_another_user():
    """A program of uid 65534 on the agent port that answers like a healthy agent."""
    if os.geteuid() != 0:
        print("skipped: needs root, to run a listener as another user", flush=True)
        sys.exit(0)
    proc = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         sys.executable, "-c", LISTENER],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        if proc.stdout.readline().strip() != "L":
            raise TestFailure("the other user's listener did not start")
        yield proc
    finally:
        harness.kill_group(proc)


NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class NotificationRecorder:
    """org.freedesktop.Notifications on the test's bus: records each Notify as (app, summary,
    body, actions) and can click one."""

    def __init__(self, bus):
        self.bus = bus
        self.notes = []
        self.lock = threading.Lock()
        self.node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)

    def start(self):
        def export():
            self.bus.connection.register_object(
                "/org/freedesktop/Notifications", self.node.interfaces[0], self._method, None,
                None)
            Gio.bus_own_name_on_connection(self.bus.connection, "org.freedesktop.Notifications",
                                           Gio.BusNameOwnerFlags.NONE, None, None)
        self.bus.on_loop(export)
        own = self.bus.connection.get_unique_name()
        wait_until(lambda: self.bus.name_owner("org.freedesktop.Notifications") == own, 10,
                   "the notification service's name")
        return self

    def _method(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            with self.lock:
                self.notes.append((app, summary, body, list(actions)))
                number = len(self.notes)
            invocation.return_value(GLib.Variant("(u)", (number,)))
        else:
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))

    def recorded(self):
        with self.lock:
            return list(self.notes)

    def click(self, number):
        self.bus.on_loop(lambda: self.bus.connection.emit_signal(
            None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "ActionInvoked", GLib.Variant("(us)", (number, "default"))))


def failure_dialogs(desk):
    """The X windows with the start failure dialog's role."""
    found = []
    for window in desk.x._walk(desk.x.root):
        try:
            role = window.get_full_property(desk.x.atom("WM_WINDOW_ROLE"), 0)
        except Exception:
            continue
        if role is not None and role.value in (DIALOG_ROLE.encode(), DIALOG_ROLE):
            found.append(window)
    return found


def status(item):
    return item.property("Status")


def tooltip(item):
    return item.property("ToolTip")[2]


def full_icon(item):
    return item.icon_pixmaps()[0][2]


def shell_log(desk):
    return os.path.join(desk.home.install_root, "data", "logs", "desktop-shell.log")


def dialog_shows_the_failure():
    """Without --background, a failed start shows a dialog with the product's title; the main
    window is gone by then; a second start raises it; closing it ends the shell with 101."""
    with listener_of_another_user(), Desktop() as desk:
        shell = desk.start_shell(extra_env={"NORVANTA_DIALOG_TIMEOUT_MS": "120000"})
        dialog = wait_until(lambda: [w for w in failure_dialogs(desk) if desk.x.viewable(w)],
                            STARTUP_TIMEOUT, "the failure dialog")[0]
        expect(desk.x._title(dialog), PRODUCT_NAME, "the dialog's title")
        if PORT_TAKEN not in shell.stderr():
            raise TestFailure(f"the failure is not on the error output: {shell.stderr()!r}")
        # Nothing of the half-started program is left: no main window, no tray item.
        mains = [w for w in desk.x.windows_titled(PRODUCT_NAME)
                 if w not in failure_dialogs(desk) and desk.x.viewable(w)
                 and desk.x.geometry(w)[0] > 300]
        expect(mains, [], "visible main windows while the dialog waits")
        if desk.artifact_dir():
            harness.screenshot(desk.display, os.path.join(desk.artifact_dir(), "dialog.png"))

        # A second start asks the first to show itself, and ends.
        second = desk.start_shell(name="second")
        expect(second.wait(30), 0, "the second start's exit code")
        if not shell.alive():
            raise TestFailure("the shell ended on the second start")
        lines = harness.read_lines(shell_log(desk))
        if not any("A second copy asked to show the window" in line for line in lines):
            raise TestFailure(f"the activation is not in the log: {lines}")

        desk.x.request_close(dialog)
        expect(shell.wait(30), 101, "exit code after closing the dialog")

    # With the harness's timeout the dialog closes by itself: the same 101.
    with listener_of_another_user(), Desktop() as desk:
        shell = desk.start_shell()
        expect(shell.wait(STARTUP_TIMEOUT), 101, "exit code with the dialog timing out")


def background_failure_waits_in_the_tray():
    """--background: no dialog; the shell stays in the tray asking for attention, with the
    failure in the tooltip and one notification; once the port is free, "Start agent" brings up
    an agent and the plain icon."""
    with Desktop() as desk:
        recorder = NotificationRecorder(desk.bus).start()
        with listener_of_another_user():
            shell = desk.start_shell(args=["--background"],
                                     extra_env={"NORVANTA_DIALOG_TIMEOUT_MS": "120000"})
            item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
            wait_until(lambda: status(item) == "NeedsAttention", 10, "the attention status")
            expect(tooltip(item), PORT_TAKEN_TOOLTIP, "tooltip")
            wait_until(recorder.recorded, 10, "a notification")
            notes = recorder.recorded()
            expect([(n[0], n[1], n[2]) for n in notes], [(PRODUCT_NAME, PRODUCT_NAME, PORT_TAKEN)],
                   "notifications")
            if "default" not in notes[0][3]:
                raise TestFailure(f"the notification has no default action: {notes[0][3]}")
            expect(failure_dialogs(desk), [], "dialogs at a background start")
            if "Start agent" not in item.visible_labels():
                raise TestFailure(f"no Start agent in {item.visible_labels()}")
            attention_icon = full_icon(item)
            if not shell.alive():
                raise TestFailure(f"the shell ended: {shell.stderr()}")

        # The other user's program is gone: the tray's item starts the agent.
        item.click("Start agent")
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        wait_until(lambda: status(item) == "Active", 10, "the Active status")
        wait_until(lambda: tooltip(item) == PRODUCT_NAME, 10, "the plain tooltip")
        plain = full_icon(item)
        if plain == attention_icon:
            raise TestFailure("the icon did not change back")
        if "Start agent" in item.visible_labels():
            raise TestFailure("Start agent is still offered with the agent up")
        expect(len(harness.processes_running(desk.installed_agent)), 1, "owned agents")

        # A click on the notification opens the dashboard.
        window = wait_until(desk.x.main_window, 10, "the hidden main window")
        recorder.click(1)
        wait_until(lambda: desk.x.viewable(window), 10, "the window after the click")
        expect(len(recorder.recorded()), 1, "notifications in all")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")


def given_up_agent_changes_the_icon():
    """An agent that dies at every start: once the supervision gives up, the icon carries its
    badge, the item asks for attention and one notification says so; start_agent (the tray's
    item) brings back the plain icon."""
    with Desktop() as desk:
        recorder = NotificationRecorder(desk.bus).start()
        marker = os.path.join(desk.home.root, "started-once")
        broken = os.path.join(desk.home.root, "broken")
        harness.wrap_installed_agent(desk, lambda real: (
            f'if [ -e "{marker}" ] && [ -e "{broken}" ]; then exit 3; fi\n'
            f'touch "{marker}"\n'
            f'exec "{real}"\n'))
        real = os.path.join(desk.home.install_root, "current", "norvanta-agent.real")
        open(broken, "w").close()

        shell = desk.start_shell()
        item, _window = started(desk, shell)
        plain = full_icon(item)
        expect(status(item), "Active", "status with the agent up")
        expect(item.visible_labels()[0], f"{PRODUCT_NAME} {harness.shell_version(desk.build)}",
               "the version line")
        os.kill(harness.processes_running(real)[0], signal.SIGKILL)

        wait_until(lambda: status(item) == "NeedsAttention", 240, "the shell to give up", step=1)
        expect(tooltip(item), f"{PRODUCT_NAME} (agent not running)", "tooltip after giving up")
        badged = full_icon(item)
        if badged == plain:
            raise TestFailure("the icon did not change when the supervision gave up")
        sizes = [(w, h) for w, h, _ in item.icon_pixmaps()]
        if (16, 16) not in sizes:
            raise TestFailure(f"no badged icon at 16 pixels: {sizes}")
        wait_until(recorder.recorded, 10, "the notification")
        time.sleep(2)
        expect([n[2] for n in recorder.recorded()], [GAVE_UP], "notifications")

        os.unlink(broken)
        item.click("Start agent")
        wait_until(lambda: status(item) == "Active", STARTUP_TIMEOUT, "the Active status")
        wait_until(lambda: full_icon(item) == plain, 10, "the plain icon")
        if harness.agent_health() is None:
            raise TestFailure("no agent answers after Start agent")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")


def update_is_announced_once():
    """The first start of a new version says so in one notification; the next start of the same
    version, and the very first start of all, say nothing."""
    version = harness.shell_version()

    def marker_of(desk):
        return os.path.join(desk.home.install_root, "data", "shell-version")

    with Desktop() as desk:
        recorder = NotificationRecorder(desk.bus).start()
        os.makedirs(os.path.dirname(marker_of(desk)))
        with open(marker_of(desk), "w") as f:
            f.write("0.9.0\n")
        shell = desk.start_shell()
        item, _window = started(desk, shell)
        wait_until(recorder.recorded, 10, "the update notification")
        expect([n[2] for n in recorder.recorded()],
               [f"{PRODUCT_NAME} was updated to {version}"], "notifications")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")

        shell = desk.start_shell(name="again")
        desk.watcher.wait_for_registration(count=2, timeout=STARTUP_TIMEOUT)
        time.sleep(2)
        expect(len(recorder.recorded()), 1, "notifications after the second start")
        with open(marker_of(desk)) as f:
            expect(f.read(), f"{version}\n", "the marker")

    with Desktop() as desk:
        recorder = NotificationRecorder(desk.bus).start()
        shell = desk.start_shell()
        started(desk, shell)
        time.sleep(2)
        expect(recorder.recorded(), [], "notifications at the very first start")


def slow_start_shows_the_agent_not_running():
    """At sign-in the tray comes before the agent: an agent that takes longer than five seconds
    to come up shows as not running (the amber badge, "agent not running", no "Start agent"
    while the start goes on) until it answers; then the plain icon comes back."""
    with Desktop() as desk:
        harness.wrap_installed_agent(desk, lambda real: f'sleep 10\nexec "{real}"\n')
        real = os.path.join(desk.home.install_root, "current", "norvanta-agent.real")

        shell = desk.start_shell(args=["--background"])
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        wait_until(lambda: tooltip(item) == f"{PRODUCT_NAME} (agent not running)", 15,
                   "the slow start to show")
        if harness.agent_health() is not None:
            raise TestFailure("the agent answers already: the start was not slow")
        expect(status(item), "Active", "status during a slow start")
        slow = full_icon(item)
        if "Start agent" in item.visible_labels():
            raise TestFailure("Start agent is offered while a start goes on")

        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        wait_until(lambda: tooltip(item) == PRODUCT_NAME, 10, "the plain tooltip")
        if full_icon(item) == slow:
            raise TestFailure("the icon kept its badge once the agent answered")
        expect(status(item), "Active", "status with the agent up")
        lines = harness.read_lines(shell_log(desk))
        if not any("The agent start is taking long" in line for line in lines):
            raise TestFailure(f"the slow start is not in the log: {lines}")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")
        expect(harness.processes_running(real), [], "agents after Quit")


def failed_update_install_is_remembered():
    """A failed update install on record for this version asks for attention at every start,
    with the tooltip saying why; a record of another version (an update installed since) is
    removed and the icon stays plain."""
    version = harness.shell_version()
    with Desktop() as desk:
        record = os.path.join(desk.home.install_root, "data", "update-failed")
        os.makedirs(os.path.dirname(record))
        with open(record, "w") as f:
            f.write("0.9.0\nthe installer ended with code 2\n")
        shell = desk.start_shell(args=["--background"])
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        wait_until(lambda: tooltip(item) == PRODUCT_NAME, 10, "the plain tooltip")
        expect(status(item), "Active", "status with a stale record")
        plain = full_icon(item)
        if os.path.exists(record):
            raise TestFailure("the record of another version is still there")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")

        with open(record, "w") as f:
            f.write(f"{version}\nthe installer ended with code 2\n")
        shell = desk.start_shell(args=["--background"], name="again")
        item = desk.watcher.wait_for_registration(count=2, timeout=STARTUP_TIMEOUT)
        wait_until(harness.agent_health, STARTUP_TIMEOUT, "the agent to answer")
        wait_until(lambda: status(item) == "NeedsAttention", 10, "the attention status")
        wait_until(lambda: tooltip(item) ==
                   f"{PRODUCT_NAME} (the last update could not be installed)", 10,
                   "the update's tooltip")
        if full_icon(item) == plain:
            raise TestFailure("the icon has no badge for the failed update")
        if "Start agent" in item.visible_labels():
            raise TestFailure("Start agent is offered with the agent up")
        lines = harness.read_lines(shell_log(desk))
        if not any("The last update install failed: the installer ended with code 2" in line
                   for line in lines):
            raise TestFailure(f"the record is not in the log: {lines}")
        if not os.path.exists(record):
            raise TestFailure("the record of this version was removed")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")


CASES = [
    ("dialog_shows_the_failure", dialog_shows_the_failure),
    ("background_failure_waits_in_the_tray", background_failure_waits_in_the_tray),
    ("given_up_agent_changes_the_icon", given_up_agent_changes_the_icon),
    ("update_is_announced_once", update_is_announced_once),
    ("slow_start_shows_the_agent_not_running", slow_start_shows_the_agent_not_running),
    ("failed_update_install_is_remembered", failed_update_install_is_remembered),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
