"""The real shell as one copy per user, and started in the background at sign-in: a second start
shows the first copy's window and adds no tray item, a second start in the background only ends,
a copy on another session bus (another user's session) runs on its own, the shell's own restart
comes back with the guard on, and "--background" keeps the window hidden until the tray's
Activate.

    test_instance.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace.
"""

import contextlib
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from gi.repository import GLib  # noqa: E402
from harness import Desktop, TestFailure, X, wait_until  # noqa: E402
from test_shell import STARTUP_TIMEOUT, expect, expect_state, expect_stays, started  # noqa: E402
from test_supervision import log_texts  # noqa: E402


def tray_items(desk):
    return [n for n in desk.bus.list_names() if n.startswith("org.kde.StatusNotifierItem")]


def second_start_shows_the_first_window():
    with Desktop() as desk:
        shell = desk.start_shell()
        _item, window = started(desk, shell)
        desk.x.request_close(window)
        expect_state(desk, window, "hidden", "after a close request")

        second = desk.start_shell(name="second")
        expect(second.wait(20), 0, "exit code of the second copy")
        expect_state(desk, window, "shown", "the first window after a second start")
        expect(len(desk.watcher.registrations), 1, "tray registrations")
        expect(len(tray_items(desk)), 1, "tray items on the bus")
        if "A second copy asked to show the window" not in log_texts(desk):
            raise TestFailure(f"the activation is not in the log: {log_texts(desk)}")

        # Started in the background (as at sign-in), a second copy only ends.
        desk.x.request_close(window)
        expect_state(desk, window, "hidden", "after a second close request")
        third = desk.start_shell(args=["--background"], name="third")
        expect(third.wait(20), 0, "exit code of the background copy")
        expect_stays(desk, window, "hidden", "the window after a background start")
        expect(len(tray_items(desk)), 1, "tray items after the background start")
        if not shell.alive():
            raise TestFailure("the first copy ended")


def another_session_is_another_user():
    """A copy on another session bus is not taken for a second copy: both run, each with its
    tray item. (The second finds the first one's agent answering and owns none.)"""
    with Desktop() as first_desk, Desktop() as other_desk:
        first = first_desk.start_shell()
        started(first_desk, first)
        other = other_desk.start_shell()
        started(other_desk, other)
        time.sleep(1)
        if not first.alive() or not other.alive():
            raise TestFailure("a copy ended")
        expect(len(tray_items(first_desk)), 1, "tray items of the first session")
        expect(len(tray_items(other_desk)), 1, "tray items of the other session")


def background_start_waits_in_the_tray():
    """--background: the window exists with its page but stays hidden until Activate."""
    with Desktop() as desk:
        shell = desk.start_shell(args=["--background"])
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        window = wait_until(desk.x.main_window, 10, "the hidden main window")
        expect_stays(desk, window, "hidden", "the window after a background start", settle=2)
        item.activate(5, 5)
        expect_state(desk, window, "shown", "the window after Activate")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")

    # With no tray host the window could never be reached from a tray: it comes up minimised.
    with Desktop(host_registered=False) as desk:
        shell = desk.start_shell(args=["--background"])
        desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        window = wait_until(desk.x.main_window, 10, "the main window")
        expect_state(desk, window, "minimised", "a background start without a tray host")


def restart_comes_back_with_the_guard_on():
    """The shell's own restart starts the new copy before the old one has ended; the new copy
    waits for the old one's claim to go and then runs, with its tray item."""
    with Desktop() as desk:
        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        old = [p for p in harness.processes_running(harness.shell_binary(desk.build))
               if harness.process_environment(p).get("DISPLAY") == desk.display]
        expect(len(old), 1, "shells before the restart")
        # The session ends with the old copy, so the call may not get its answer.
        with contextlib.suppress(harness.WebDriverError):
            driver.execute("window.__NORVANTA__.invoke('process.restart', {}); return null;")
        desk.watcher.wait_for_registration(count=2, timeout=STARTUP_TIMEOUT)

        def shells():
            return [p for p in harness.processes_running(harness.shell_binary(desk.build))
                    if harness.process_environment(p).get("DISPLAY") == desk.display]
        wait_until(lambda: old[0] not in shells(), 15, "the old copy to end")
        new = shells()
        expect(len(new), 1, "shells after the restart")
        expect(harness.command_line(new[0])[1:], ["--restarted"], "the new copy's arguments")
        texts = log_texts(desk)
        if not any(t.endswith("starting after a restart") for t in texts):
            raise TestFailure(f"no restarted start in the log: {texts}")
        harness.kill_pids(new)


SQUATTED = ("The name it.norvanta.labels.agent is held by a program that is not this one; "
            "running without it")
ACTIVATION_LINE = "A second copy asked to show the window"


def a_squatter_on_the_name_is_not_believed():
    """Another program of the user (this test, through a connection of its own) owns the shell's
    name on the bus before the shell starts: the shell is no copy of it, so every start, in the
    background too, runs as the first copy, with its tray item, its agent and a line in its log."""
    for args in ((), ("--background",)):
        with Desktop() as desk:
            squatter = harness.BusClient(desk.bus_address)
            try:
                reply = squatter.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName",
                                      GLib.Variant("(su)", ("it.norvanta.labels.agent", 4)), "(u)")
                expect(reply[0], 1, "the squatter's claim")
                shell = desk.start_shell(args=args)
                item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
                if not shell.alive():
                    raise TestFailure(f"{args}: the shell ended: {shell.stderr()}")
                # At sign-in the agent's start runs behind the tray item.
                wait_until(harness.agent_health, STARTUP_TIMEOUT, f"{args}: the agent to answer")
                if SQUATTED not in log_texts(desk):
                    raise TestFailure(f"{args}: no line about the squatter: {log_texts(desk)}")
                expect(desk.bus.name_owner("it.norvanta.labels.agent"),
                       squatter.connection.get_unique_name(), "the name's owner")
                item.click("Quit")
                expect(shell.wait(30), 0, f"{args}: exit code after Quit")
            finally:
                squatter.close()


def an_activate_flood_is_throttled():
    """Any client on the bus may call Activate: 3000 calls in a row give at most one log line (and
    one raise of the window, which the same gate lets through) per second, and the shell goes on
    answering."""
    with Desktop() as desk:
        shell = desk.start_shell()
        item, window = started(desk, shell)
        owner = desk.bus.name_owner("it.norvanta.labels.agent")
        begun = time.monotonic()
        for _ in range(3000):
            desk.bus.call(owner, "/it/norvanta/labels/agent", "it.norvanta.labels.agent",
                          "Activate")
        took = time.monotonic() - begun
        lines = log_texts(desk).count(ACTIVATION_LINE)
        print(f"note: 3000 Activate calls took {took:.1f}s and wrote {lines} log lines",
              flush=True)
        if lines < 1 or lines > int(took) + 1:
            raise TestFailure(f"{lines} activation lines for {took:.1f}s of calls")
        expect_state(desk, window, "shown", "the window after the flood")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")


CASES = [
    ("second_start_shows_the_first_window", second_start_shows_the_first_window),
    ("another_session_is_another_user", another_session_is_another_user),
    ("background_start_waits_in_the_tray", background_start_waits_in_the_tray),
    ("restart_comes_back_with_the_guard_on", restart_comes_back_with_the_guard_on),
    ("a_squatter_on_the_name_is_not_believed", a_squatter_on_the_name_is_not_believed),
    ("an_activate_flood_is_throttled", an_activate_flood_is_throttled),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
