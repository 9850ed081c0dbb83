"""The real shell keeping its agent running: an agent killed from outside comes back, one that
crashes at every start is given up after five tries with the shell still there, and a stop the
shell asked for (the update preparation, Quit, SIGTERM) is never undone. The shell's own log
records each step, and the tray's tooltip says when the agent is down.

    test_supervision.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace.
"""

import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from gi.repository import GLib  # noqa: E402
from harness import PRODUCT_NAME, Desktop, TestFailure, wait_until  # noqa: E402
from test_shell import STARTUP_TIMEOUT, expect, started  # noqa: E402

DOWN_TOOLTIP = f"{PRODUCT_NAME} (agent not running)"


def shell_log(desk):
    return os.path.join(desk.home.install_root, "data", "logs", "desktop-shell.log")


def log_texts(desk):
    """The log's lines without their time and process id."""
    return [line.split("] ", 1)[1] for line in harness.read_lines(shell_log(desk)) if "] " in line]


def tooltip(item):
    return item.property("ToolTip")[2]


def owned_agent(desk):
    pids = harness.processes_running(desk.installed_agent)
    if len(pids) != 1:
        raise TestFailure(f"expected one agent from the install root: {pids}")
    return pids[0]


def killed_agent_is_restarted():
    """kill -9 of the owned agent: a new agent answers within a few seconds, owned as the first
    was (Quit stops it), and the log tells the story."""
    with Desktop() as desk:
        shell = desk.start_shell()
        item, _window = started(desk, shell)
        expect(tooltip(item), PRODUCT_NAME, "tooltip with the agent up")
        first = owned_agent(desk)

        os.kill(first, signal.SIGKILL)
        killed_at = time.monotonic()
        wait_until(lambda: harness.processes_running(desk.installed_agent) not in ([], [first])
                   and harness.agent_health() is not None, 15, "a new agent to answer")
        print(f"note: a new agent answered {time.monotonic() - killed_at:.1f}s after the kill",
              flush=True)
        second = owned_agent(desk)
        wait_until(lambda: tooltip(item) == PRODUCT_NAME, 5, "the tooltip to say the agent is up")
        texts = log_texts(desk)
        for line in (f"Agent ended unexpectedly (process {first}, exit code 137)",
                     "Restarting the agent, try 1 of 5",
                     f"Agent restarted (process {second}, try 1 of 5)"):
            if line not in texts:
                raise TestFailure(f"no log line {line!r} in {texts}")

        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")
        expect(harness.processes_running(desk.installed_agent), [], "agents after Quit")
        texts = log_texts(desk)
        expect(texts.count("Restarting the agent, try 1 of 5"), 1, "tries in the log")
        if f"Agent stopped on request (process {second})" not in texts:
            raise TestFailure(f"Quit's stop is not in the log: {texts}")


def crashing_agent_is_given_up():
    """An agent that starts once and then dies at every start: five tries (each with its full
    readiness wait), then the shell gives up, stays alive, and says so in the tooltip."""
    with Desktop() as desk:
        marker = os.path.join(desk.home.root, "started-once")
        harness.wrap_installed_agent(desk, lambda real: (
            f'if [ -e "{marker}" ]; then exit 3; fi\n'
            f'touch "{marker}"\n'
            f'exec "{real}"\n'))
        real = os.path.join(desk.home.install_root, "current", "norvanta-agent.real")

        shell = desk.start_shell()
        item, _window = started(desk, shell)
        agents = harness.processes_running(real)
        expect(len(agents), 1, "agents after startup")
        os.kill(agents[0], signal.SIGKILL)

        wait_until(lambda: "Gave up restarting the agent after 5 tries" in log_texts(desk), 240,
                   "the shell to give up", step=1)
        texts = log_texts(desk)
        tries = [t for t in texts if t.startswith("Restarting the agent, try ")]
        expect(tries, [f"Restarting the agent, try {n} of 5" for n in range(1, 6)], "tries")
        failed = [t for t in texts if t.startswith("Agent restart try ")]
        expect(failed, [f"Agent restart try {n} of 5 failed: Bundled agent did not become healthy"
                        for n in range(1, 6)], "failed tries")
        if not shell.alive():
            raise TestFailure(f"the shell ended: {shell.stderr()}")
        expect(tooltip(item), DOWN_TOOLTIP, "tooltip after giving up")
        time.sleep(3)
        expect(len([t for t in log_texts(desk) if t.startswith("Restarting")]), 5,
               "tries after giving up")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")


def requested_stops_are_never_undone():
    """The update preparation stops the agent for good; start_agent brings it back, owned; Quit
    and SIGTERM end it with the shell, and nothing restarts any of them."""
    with Desktop() as desk:
        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        first = owned_agent(desk)

        expect(driver.invoke("prepare_for_app_update", {}), ("ok", None), "prepare")
        wait_until(lambda: tooltip(item) == DOWN_TOOLTIP, 5, "the tooltip to say the agent is down")
        time.sleep(4)
        expect(harness.processes_running(desk.installed_agent), [], "agents after the preparation")
        expect(harness.agent_health(), None, "health answer after the preparation")

        expect(driver.invoke("start_agent", {}, timeout=60), ("ok", None), "start_agent")
        second = owned_agent(desk)
        if second == first or harness.agent_health() is None:
            raise TestFailure("start_agent brought no new answering agent")
        wait_until(lambda: tooltip(item) == PRODUCT_NAME, 5, "the tooltip to say the agent is up")
        # Asked again while it runs, the start keeps the agent it owns.
        expect(driver.invoke("start_agent", {}, timeout=60), ("ok", None), "start_agent again")
        expect(owned_agent(desk), second, "the owned agent after a second start_agent")

        # The page's silent update check has its line too (no release server in a test build).
        wait_until(lambda: any(t.startswith("Update check failed: ") for t in log_texts(desk)), 10,
                   "the update check's line in the log")
        texts = log_texts(desk)
        expect([t for t in texts if t.startswith("Restarting")], [], "tries")
        for line in (f"Agent stopped on request (process {first})",
                     f"Agent started (process {second})"):
            if line not in texts:
                raise TestFailure(f"no log line {line!r} in {texts}")

    for sig in (signal.SIGTERM, signal.SIGINT):
        with Desktop() as desk:
            shell = desk.start_shell()
            started(desk, shell)
            agent = owned_agent(desk)
            os.kill(shell.pid, sig)
            expect(shell.wait(30), 0, f"exit code after {sig.name}")
            time.sleep(3)
            expect(harness.processes_running(desk.installed_agent), [],
                   f"agents after {sig.name}")
            texts = log_texts(desk)
            expect([t for t in texts if t.startswith("Restarting")], [], f"tries ({sig.name})")
            if f"Agent stopped on request (process {agent})" not in texts:
                raise TestFailure(f"{sig.name}: the stop is not in the log: {texts}")


def running(pid):
    """True while `pid` is a live process (not a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def shells_of(desk):
    return [p for p in harness.processes_running(harness.shell_binary(desk.build))
            if harness.process_environment(p).get("DISPLAY") == desk.display]


def quit_during_a_start_answers_at_once():
    """The page's start_agent is waiting for an agent that never answers (and that started a
    helper of its own) when the user chooses Quit: the tray answers the click at once, the shell
    ends within seconds rather than after the 30 s readiness wait, and nothing of that agent is
    left running."""
    with Desktop() as desk:
        marker = os.path.join(desk.home.root, "started-once")
        silent = os.path.join(desk.home.root, "silent-pids")
        harness.wrap_installed_agent(desk, lambda real: (
            f'if [ ! -e "{marker}" ]; then touch "{marker}"; exec "{real}"; fi\n'
            "sleep 300 &\n"
            f'echo "$$ $!" > "{silent}.tmp" && mv "{silent}.tmp" "{silent}"\n'
            "exec sleep 300\n"))
        real = os.path.join(desk.home.install_root, "current", "norvanta-agent.real")

        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        expect(driver.invoke("prepare_for_app_update", {}), ("ok", None), "prepare")
        expect(harness.processes_running(real), [], "agents after the preparation")
        shells = shells_of(desk)
        expect(len(shells), 1, "shells")

        started_agent = []
        starter = threading.Thread(target=lambda: started_agent.append(
            driver.invoke("start_agent", {}, timeout=60)), daemon=True)
        starter.start()
        wait_until(lambda: os.path.exists(silent), 15, "the start to launch the silent agent")
        with open(silent) as f:
            pids = [int(p) for p in f.read().split()]
        time.sleep(1)  # well inside the 30 s readiness wait

        clicked = time.monotonic()
        # The click is a call to the shell's UI thread, answered once the handler returns.
        menu = item.menu_path()
        entries = {props.get("label"): item_id for item_id, props in item.menu_layout()}
        desk.bus.call(item.name, menu, harness.MENU_INTERFACE, "Event",
                      GLib.Variant("(isvu)", (entries["Quit"], "clicked", GLib.Variant("s", ""), 0)),
                      timeout=1)
        print(f"note: the Quit click was answered in {time.monotonic() - clicked:.2f}s",
              flush=True)
        wait_until(lambda: not shells_of(desk), 10, "the shell to end after Quit")
        print(f"note: the shell ended {time.monotonic() - clicked:.1f}s after Quit", flush=True)
        wait_until(lambda: not any(running(p) for p in pids),
                   5, f"the silent agent and its helper {pids} to end")
        expect(harness.agent_health(), None, "health answer after Quit")
        texts = log_texts(desk)
        expect([t for t in texts if t.startswith("Restarting")], [], "tries")


def failed_start_is_logged():
    """A start that fails leaves its text in the shell's log as well as on the error output, and
    ends with 101; the log's first line says the shell started."""
    with Desktop() as desk:
        os.makedirs(desk.home.install_root)
        # A file where promotion needs a folder: the start sequence fails at once.
        with open(os.path.join(desk.home.install_root, "staging"), "w") as f:
            f.write("in the way\n")
        shell = desk.start_shell()
        expect(shell.wait(STARTUP_TIMEOUT), 101, "exit code")
        error = shell.stderr().strip().splitlines()[-1]
        texts = log_texts(desk)
        if not texts or not texts[0].startswith("Shell ") or "starting" not in texts[0]:
            raise TestFailure(f"no start line: {texts}")
        if f"Startup failed: {error}" not in texts:
            raise TestFailure(f"the failure {error!r} is not in the log: {texts}")


CASES = [
    ("killed_agent_is_restarted", killed_agent_is_restarted),
    ("crashing_agent_is_given_up", crashing_agent_is_given_up),
    ("requested_stops_are_never_undone", requested_stops_are_never_undone),
    ("failed_start_is_logged", failed_start_is_logged),
    ("quit_during_a_start_answers_at_once", quit_during_a_start_answers_at_once),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
