"""The web view as a resource of the real shell: a start in the background runs no web engine
until the window is first opened, a window hidden a while loses its view and every engine
process, and the next show brings the page back as it was left.

    test_webview_release.py <case>       (NORVANTA_BUILD_DIR names the build tree)

The shell is started by the test itself, with the engine's inspector server on a port of the
test's own, and WebKitWebDriver joins it once a view exists. Each case needs the fixed agent
port to itself, so ctest runs each in its own network namespace.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Desktop, TestFailure, wait_until  # noqa: E402
from test_shell import STARTUP_TIMEOUT, expect, expect_state  # noqa: E402

ENGINE_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")
# Short enough for a test, long enough that the page's report on hide is in by then.
RELEASE_DELAY_MS = 1500


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def engine_processes(shell):
    """The web engine's processes under the shell (the agent is not one of them)."""
    found = []
    for pid in descendants(shell.pid):
        try:
            name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        if name in ENGINE_PROCESSES:
            found.append((pid, name))
    return found


def engine_libraries(pid):
    """The web engine's libraries mapped into process `pid`."""
    found = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            name = os.path.basename(line.split()[-1])
            if name.startswith(("libwebkit2gtk", "libjavascriptcoregtk")):
                found.add(name.split(".so")[0])
    return sorted(found)


def web_processes(shell):
    return [p for p in engine_processes(shell) if p[1] == "WebKitWebProcess"]


class JoinedDriver(harness.WebDriver):
    """WebKitWebDriver joining the running shell through its inspector server."""

    def __init__(self, target, log_dir):
        self.port = harness.free_port()
        self.log_path = os.path.join(log_dir, f"webdriver-{self.port}.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["WebKitWebDriver", f"--port={self.port}", f"--target={target}"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            wait_until(self._up, 15, "WebKitWebDriver to listen")
            value = self._request("POST", "/session", {"capabilities": {}}, timeout=60)
            self.session = value["sessionId"]
        except Exception as error:
            self.quit()
            raise harness.WebDriverError(f"{error}\n--- WebKitWebDriver output:\n"
                                         f"{self.log_tail()}") from None


@contextlib.contextmanager
def background_shell(desk, extra_env=None):
    """The shell started in the background with an inspector server; yields (shell, item,
    window, target)."""
    target = f"127.0.0.1:{harness.free_port()}"
    env = {"WEBKIT_INSPECTOR_SERVER": target}
    env.update(extra_env or {})
    shell = desk.start_shell(args=["--background"], extra_env=env)
    item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
    window = wait_until(desk.x.main_window, 10, "the hidden main window")
    yield shell, item, window, target


def join(desk, target):
    driver = JoinedDriver(target, desk.home.root)
    desk.processes.append(driver.quit)
    driver.wait_for_page(STARTUP_TIMEOUT)
    return driver


def wait_released(shell, what, timeout=30):
    wait_until(lambda: not engine_processes(shell), timeout,
               f"{what}: every engine process to end (left: {engine_processes(shell)})")


def background_start_runs_no_engine():
    """--background: window, tray and agent, but no web view and no engine process until
    Activate; then the page answers WebDriver."""
    with Desktop() as desk:
        with background_shell(desk) as (shell, item, window, target):
            wait_until(lambda: harness.agent_health() is not None, STARTUP_TIMEOUT, "the agent")
            time.sleep(2)
            expect(engine_processes(shell), [], "engine processes before the window is opened")
            expect(engine_libraries(shell.pid), [], "engine libraries in the shell before then")
            item.activate(5, 5)
            expect_state(desk, window, "shown", "the window after Activate")
            wait_until(lambda: web_processes(shell), 30, "a web process after Activate")
            expect(engine_libraries(shell.pid), ["libjavascriptcoregtk-4.1", "libwebkit2gtk-4.1"],
                   "engine libraries in the shell once the view exists")
            driver = join(desk, target)
            expect(driver.execute("return document.querySelector('#app .shell') !== null;"),
                   True, "the page drawn")


SETTINGS_TYPED = """
const [text] = arguments;
document.querySelector('[data-view="settings"]').click();
return true;
"""

TYPE_INTO = """
const [name, text] = arguments;
const field = document.querySelector(`input[name="${name}"]`);
if (!field) return false;
field.focus();
field.value = text;
field.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""

FIELD_VALUE = """
const field = document.querySelector(`input[name="${arguments[0]}"]`);
return field ? field.value : null;
"""


def open_and_type_settings(desk, item, window, target):
    """Opens the window from the icon, types into two settings fields without saving them and
    returns the WebDriver session, on the settings view."""
    item.activate(5, 5)
    expect_state(desk, window, "shown", "the window after Activate")
    driver = join(desk, target)
    driver.execute(SETTINGS_TYPED, "")
    wait_until(lambda: driver.execute(TYPE_INTO, "agent_name", "typed, not saved"),
               30, "the settings fields")
    driver.execute(TYPE_INTO, "velkor_client_secret", "s3cret-typed")
    return driver


def expect_typed_settings(desk, target, when):
    """Joins the page and expects the settings view with the text open_and_type_settings typed;
    returns the WebDriver session."""
    driver = join(desk, target)
    wait_until(lambda: driver.execute(FIELD_VALUE, "agent_name") is not None, 30,
               "the settings view drawn again")
    expect(driver.execute(FIELD_VALUE, "agent_name"), "typed, not saved",
           f"the typed agent name {when}")
    expect(driver.execute(FIELD_VALUE, "velkor_client_secret"), "s3cret-typed",
           f"the typed secret {when}")
    return driver


def release_keeps_the_page_state():
    """Hidden past the (shortened) delay, the view and every engine process go; shown again,
    the page is on the same view with the text typed into a settings field before the hide."""
    with Desktop() as desk:
        env = {"NORVANTA_WEBVIEW_RELEASE_DELAY_MS": str(RELEASE_DELAY_MS)}
        with background_shell(desk, env) as (shell, item, window, target):
            driver = open_and_type_settings(desk, item, window, target)
            driver.execute("document.documentElement.scrollTop = 40; return true;")
            first_pids = web_processes(shell)
            driver.quit()

            item.click("Hide")
            expect_state(desk, window, "hidden", "the window after Hide")
            wait_released(shell, "after the release delay")
            if "Web view released" not in "\n".join(log_lines(desk)):
                raise TestFailure("the release is not in the log")

            item.activate(5, 5)
            expect_state(desk, window, "shown", "the window shown again")
            wait_until(lambda: web_processes(shell), 30, "a web process after the show")
            if web_processes(shell) == first_pids:
                raise TestFailure("the web process was not replaced")
            expect_typed_settings(desk, target, "after the release")
            # The kept state is the shell's in memory only: never in its log.
            if "s3cret-typed" in "\n".join(log_lines(desk)):
                raise TestFailure("the typed secret reached the shell's log")


def menu_opening_prepares_the_page():
    """Opening the tray menu of a shell whose view was released starts the page, hidden, for the
    "Open Agent" that usually follows: clicked, the window shows that very page with the state
    kept through the release. A menu closed without a click lets its page go again, and the state
    is still there for the next one, whether the page took it before the click or after."""
    with Desktop() as desk:
        # Also how long a page made for the menu waits for its show.
        env = {"NORVANTA_WEBVIEW_RELEASE_DELAY_MS": "4000"}
        with background_shell(desk, env) as (shell, item, window, target):
            driver = open_and_type_settings(desk, item, window, target)
            driver.quit()
            item.click("Hide")
            expect_state(desk, window, "hidden", "the window after Hide")
            wait_released(shell, "after the release delay")

            item.open_menu()
            made = wait_until(lambda: web_processes(shell), 30, "a web process as the menu opens")
            expect_state(desk, window, "hidden", "the window while the menu is open")
            # Opened again before the page went: it waits as long again.
            time.sleep(2.5)
            item.open_menu()
            time.sleep(2.5)
            expect(web_processes(shell), made, "the page made for the menu, opened again")
            wait_released(shell, "a menu closed without a click")
            expect_state(desk, window, "hidden", "the window after the unused page went")
            if "was not shown; released" not in "\n".join(log_lines(desk)):
                raise TestFailure("the unused page's release is not in the log")

            def open_from_menu(read_before_click):
                item.open_menu()
                made = wait_until(lambda: web_processes(shell), 30, "a web process")
                if read_before_click:
                    time.sleep(read_before_click)  # the page loads and takes its state
                item.click("Open Agent")
                expect_state(desk, window, "shown", "the window after Open Agent")
                expect(web_processes(shell), made, "the web process of the page shown")
                expect_typed_settings(desk, target, "from the menu").quit()

            # Read a while: the page is loaded and has its state by the click.
            open_from_menu(2)
            item.click("Hide")
            expect_state(desk, window, "hidden", "the window after Hide")
            wait_released(shell, "after the second release")
            # Clicked at once: the window shows while the page is still loading.
            open_from_menu(0)
            if "s3cret-typed" in "\n".join(log_lines(desk)):
                raise TestFailure("the typed secret reached the shell's log")


def log_lines(desk):
    from test_supervision import log_texts
    return log_texts(desk)


def missing_engine_module_is_said():
    """A copy of the program without its web engine module: a start that shows the window ends
    with 101 and names the missing file; a start in the background serves the tray, and opening
    the window says in the log (and in the window) why it shows no page, and the shell lives on."""
    with Desktop() as desk:
        app = os.path.join(desk.home.root, "app")
        os.makedirs(app)
        shutil.copy2(harness.shell_binary(desk.build), app)
        os.symlink(os.path.join(desk.build, "backend"), os.path.join(app, "backend"))
        binary = os.path.join(app, os.path.basename(harness.shell_binary(desk.build)))
        missing = os.path.join(app, "norvanta-web-engine.so")

        shell = desk.start_shell(binary=binary)
        expect(shell.wait(120), 101, "exit code of a start that shows the window")
        said = shell.stderr().strip().splitlines()[-1:]
        expect(said, [f"the web engine module {missing} cannot be opened: "
                      "No such file or directory"], "last line of the error output")
        wait_until(lambda: harness.agent_health() is None, 30, "the agent port to be free")

        shell = desk.start_shell(binary=binary, args=["--background"], name="background")
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        window = wait_until(desk.x.main_window, 10, "the hidden main window")
        item.activate(5, 5)
        expect_state(desk, window, "shown", "the window after Activate")
        log = os.path.join(desk.home.install_root, "data", "logs", "desktop-shell.log")
        line = f"The window cannot show its page: the web engine module {missing} cannot be opened"
        wait_until(lambda: any(line in entry for entry in harness.read_lines(log)), 15,
                   "the log line saying why the window is blank")
        time.sleep(1)
        expect(engine_processes(shell), [], "engine processes")
        expect(shell.alive(), True, "the shell after the window opened without a page")


def shell_memory_kib(pid):
    """The memory the shell process wrote itself (Private_Dirty of smaps_rollup), where a leak
    shows. Its clean private pages are left out: they are library code that the shell hands back
    a while after each release, so they come and go with the timing of the cycle."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def release_cycles_do_not_leak():
    """Twenty release/re-create cycles: the shell's descriptors and memory stay flat."""
    with Desktop() as desk:
        env = {"NORVANTA_WEBVIEW_RELEASE_DELAY_MS": "300"}
        with background_shell(desk, env) as (shell, item, window, _target):
            samples = []
            for cycle in range(20):
                item.activate(5, 5)
                expect_state(desk, window, "shown", f"cycle {cycle}: shown")
                wait_until(lambda: web_processes(shell), 30, f"cycle {cycle}: a web process")
                # The page reports its state on the hide; wait until it can.
                time.sleep(1.0)
                item.click("Hide")
                expect_state(desk, window, "hidden", f"cycle {cycle}: hidden")
                wait_released(shell, f"cycle {cycle}")
                fds = len(os.listdir(f"/proc/{shell.pid}/fd"))
                # The engine's side in the shell is freed a moment after its processes end, and
                # the heap is handed back in steps: what stays is the least over a short while.
                memory = []
                for _ in range(8):
                    memory.append(shell_memory_kib(shell.pid))
                    time.sleep(0.25)
                samples.append((fds, min(memory)))
            print(f"descriptors and private dirty KiB per cycle: {samples}", flush=True)
            # The first cycles warm caches; after them nothing may grow with the count. A leak
            # raises the floor that every later cycle comes back to.
            early, late = samples[2:7], samples[-5:]
            if max(f for f, _ in late) > max(f for f, _ in early) + 2:
                raise TestFailure(f"descriptors grew: {samples}")
            if min(m for _, m in late) > min(m for _, m in early) + 16 * 1024:
                raise TestFailure(f"private memory grew: {samples}")


if __name__ == "__main__":
    harness.run_cases([
        ("background_start_runs_no_engine", background_start_runs_no_engine),
        ("release_keeps_the_page_state", release_keeps_the_page_state),
        ("release_cycles_do_not_leak", release_cycles_do_not_leak),
        ("missing_engine_module_is_said", missing_engine_module_is_said),
        ("menu_opening_prepares_the_page", menu_opening_prepares_the_page),
    ])
