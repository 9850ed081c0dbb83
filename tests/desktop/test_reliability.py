"""The real shell where a peer, a desktop program or the session misbehaves: a trickling peer on
the agent port, a file manager that stays in the foreground, a tray host that comes and goes, and
the signals that end a session.

    test_reliability.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace.
"""

import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Desktop, TestFailure, wait_until  # noqa: E402
from test_shell import STARTUP_TIMEOUT, expect, expect_state, started  # noqa: E402


class TricklingPeer:
    """Holds the agent port and answers every connection with one byte every `interval` seconds,
    without ever finishing."""

    def __init__(self, interval=0.4):
        self.interval = interval
        self.stopping = threading.Event()
        self.connections = 0
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", harness.AGENT_PORT))
        self.server.listen(64)
        self.server.settimeout(0.2)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.server.accept()
            except OSError:
                continue
            self.connections += 1
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        with conn:
            try:
                while not self.stopping.wait(self.interval):
                    conn.sendall(b"H")
            except OSError:
                pass  # the probe gave up and closed

    def close(self):
        self.stopping.set()
        self.server.close()


def trickling_peer_ends_startup():
    """A peer that trickles a byte every 400 ms on the agent port: each probe gives up at its
    deadline, the agent the shell starts cannot take the port, and start-up ends with 101 and
    the start sequence's text within its two readiness waits instead of hanging for hours."""
    peer = TricklingPeer()
    try:
        with Desktop() as desk:
            began = time.monotonic()
            shell = desk.start_shell()
            # Two 30 s readiness waits, probe times and a cold start; a hang goes far past this.
            code = shell.wait(150)
            took = time.monotonic() - began
            expect(code, 101, "exit code")
            expect(shell.stderr().strip().splitlines()[-1:],
                   ["Previous bundled agent is unavailable"], "last line of the error output")
            expect(desk.watcher.registrations, [], "tray registrations")
            print(f"figure: start-up against a trickling peer ended after {took:.1f} s "
                  f"({peer.connections} probe connections)", flush=True)
    finally:
        peer.close()


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# Starts a bridge call without waiting for it; its answers collect under `key`.
START_CALL_JS = """
    const [name, args, key] = arguments;
    window.__calls = window.__calls || {};
    window.__calls[key] = {answers: []};
    window.__NORVANTA__.invoke(name, args).then(
        value => window.__calls[key].answers.push(["ok", value === undefined ? null : value]),
        error => window.__calls[key].answers.push(["error", error]));
"""


def answers(driver, key):
    return driver.execute("return window.__calls[arguments[0]].answers;", key)


def folder_commands_wait_off_the_ui_thread():
    """An opener that keeps the file manager in the foreground for 20 s and then fails: while it
    runs, other calls are answered, a second "Open folder" starts at once, and the window obeys
    a close request. Each call then gets its one answer, and finished calls leave no thread."""
    with Desktop() as desk:
        bin_dir = os.path.join(desk.home.root, "slow-bin")
        os.makedirs(bin_dir)
        record = os.path.join(desk.home.root, "xdg-open.log")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\n"
                    f'printf "%s\\n" "$*" >> "{record}"\n'
                    'if [ -e "$0.quick" ]; then exit 0; fi\n'
                    "sleep 20\nexit 3\n")
        os.chmod(opener, 0o755)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        driver = desk.start_webdriver(extra_env=env)
        driver.wait_for_page(STARTUP_TIMEOUT)
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        window = desk.x.wait_main_window()
        expect_state(desk, window, "shown", "after startup")

        driver.execute(START_CALL_JS, "open_logs_folder", {}, "first")
        wait_until(lambda: len(harness.read_lines(record)) == 1, 10, "the first opener to run")
        # While the first opener runs: another command answers, a second opener starts at once.
        expect(driver.invoke("application_update_mode", {}, timeout=10), ("ok", "automatic"),
               "a call while the file manager runs")
        driver.execute(START_CALL_JS, "open_storage_folder", {"kind": "pdfs"}, "second")
        wait_until(lambda: len(harness.read_lines(record)) >= 2, 10, "the second opener to run")
        # The window still reacts, and the tray too.
        desk.x.request_close(window)
        expect_state(desk, window, "hidden", "close request while the file manager runs")
        item.click("Open Agent")
        expect_state(desk, window, "shown", "Open Agent while the file manager runs")
        if answers(driver, "first"):
            raise TestFailure(f"the first call answered early: {answers(driver, 'first')}")

        failed = ["error", "Open folder command failed"]
        wait_until(lambda: answers(driver, "first"), 40, "the first call's answer")
        wait_until(lambda: answers(driver, "second"), 40, "the second call's answer")
        time.sleep(0.5)  # a second answer to one call would arrive right after the first
        expect(answers(driver, "first"), [failed], "answers of the first call")
        expect(answers(driver, "second"), [failed], "answers of the second call")

        # Calls that have ended leave no thread of their own behind.
        with open(opener + ".quick", "w"):
            pass
        pid = harness.shell_pid(desk)
        before = thread_count(pid)
        calls = 8
        for n in range(calls):
            driver.execute(START_CALL_JS, "open_logs_folder", {}, f"quick{n}")
        wait_until(lambda: all(answers(driver, f"quick{n}") for n in range(calls)), 30,
                   "the quick calls' answers")
        for n in range(calls):
            expect(answers(driver, f"quick{n}"), [["ok", None]], f"quick call {n}")
        time.sleep(1)
        after = thread_count(pid)
        print(f"figure: shell threads before {before}, after {calls} finished folder calls "
              f"{after}", flush=True)
        if after - before >= calls:
            raise TestFailure(f"threads grew from {before} to {after} over {calls} calls")


def window_stays_reachable_when_the_tray_host_changes():
    """A window hidden while the tray host goes comes back minimised; once a host is back, the
    tray's "Open Agent" and a click (Activate) restore a minimised window."""
    with Desktop() as desk:
        shell = desk.start_shell()
        item, window = started(desk, shell)

        # The whole watcher goes away while the window is hidden, then comes back.
        desk.x.request_close(window)
        expect_state(desk, window, "hidden", "close with a host")
        desk.watcher.stop()
        expect_state(desk, window, "minimised", "watcher gone while hidden")
        desk.watcher.start()
        item = desk.watcher.wait_for_registration(count=2, timeout=15)
        item.click("Open Agent")
        expect_state(desk, window, "shown", "Open Agent on the window minimised for want of a host")

        # The host unregisters while the watcher stays.
        item.click("Hide")
        expect_state(desk, window, "hidden", "Hide")
        desk.watcher.set_host(False)
        expect_state(desk, window, "minimised", "host unregistered while hidden")
        desk.watcher.set_host(True)
        item.activate(5, 5)
        expect_state(desk, window, "shown", "Activate on the minimised window")

        # A window the user minimised is restored by the tray too.
        desk.x.iconify(window)
        expect_state(desk, window, "minimised", "minimised by the user")
        item.click("Open Agent")
        expect_state(desk, window, "shown", "Open Agent on a window the user minimised")

        # With a host present, a shown window is left alone when the host goes.
        desk.watcher.set_host(False)
        time.sleep(1)
        expect_state(desk, window, "shown", "host gone while shown")
        if not shell.alive():
            raise TestFailure("the shell ended")


def session_end_signals_stop_the_owned_agent():
    """SIGINT and SIGTERM end the shell as a session's end does: the owned agent goes with it and
    the exit code is 0."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        with Desktop() as desk:
            shell = desk.start_shell()
            started(desk, shell)
            agents = harness.processes_running(desk.installed_agent)
            if not agents or harness.agent_health() is None:
                raise TestFailure(f"{sig.name}: no answering agent")
            os.kill(shell.pid, sig)
            expect(shell.wait(30), 0, f"exit code after {sig.name}")
            wait_until(lambda: not harness.processes_running(desk.installed_agent), 10,
                       f"the owned agent to end after {sig.name}")
            expect(harness.agent_health(), None, f"health answer after {sig.name}")


CASES = [
    ("trickling_peer_ends_startup", trickling_peer_ends_startup),
    ("folder_commands_wait_off_the_ui_thread", folder_commands_wait_off_the_ui_thread),
    ("window_stays_reachable_when_the_tray_host_changes",
     window_stays_reachable_when_the_tray_host_changes),
    ("session_end_signals_stop_the_owned_agent", session_end_signals_stop_the_owned_agent),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
