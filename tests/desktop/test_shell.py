"""The real shell on a private display and bus: its window, the tray item and menu, the agent it
owns or finds, and the page bridge through WebDriver.

    test_shell.py <case>       (NORVANTA_BUILD_DIR names the build tree)

Each case needs the fixed agent port to itself, so ctest runs each in its own network namespace.
"""

import json
import os
import shutil
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PRODUCT_NAME, Desktop, TestFailure, X, wait_until  # noqa: E402

WINDOW_WIDTH, WINDOW_HEIGHT = 560, 720
ICON_SIZE = 256
# Long enough for a cold WebKit start and the agent's first answer on a busy machine.
STARTUP_TIMEOUT = 60


def expect(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


def started(desk, shell):
    """Waits for the end of startup, which the tray item's registration marks, and returns the
    item and the main window."""
    try:
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
    except TestFailure:
        raise TestFailure(f"no tray item; shell alive={shell.alive()}, "
                          f"stderr: {shell.stderr()}") from None
    window = desk.x.wait_main_window()
    wait_until(lambda: desk.x.viewable(window), 10, "the window to show")
    return item, window


def shown(desk, window):
    return desk.x.viewable(window) and desk.x.wm_state(window) == X.NORMAL


def hidden(desk, window):
    """Hidden, not minimised: unmapped and withdrawn."""
    return not desk.x.viewable(window) and desk.x.wm_state(window) == X.WITHDRAWN


def minimised(desk, window):
    return not desk.x.viewable(window) and desk.x.wm_state(window) == X.ICONIC


def expect_state(desk, window, state, what, timeout=10):
    checks = {"shown": shown, "hidden": hidden, "minimised": minimised}
    wait_until(lambda: checks[state](desk, window), timeout, f"{what}: window {state}")


def expect_stays(desk, window, state, what, settle=1.0):
    """The window is still in `state` after the shell had time to act on a request."""
    time.sleep(settle)
    checks = {"shown": shown, "hidden": hidden, "minimised": minimised}
    if not checks[state](desk, window):
        raise TestFailure(f"{what}: window no longer {state}")


def item_alive(desk, item):
    return desk.bus.name_owner(item.name) is not None


def built_icon_rgba():
    """The 256x256 RGBA image the build made from icon.ico."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    for root, _dirs, files in os.walk(os.path.join(harness.build_dir(), "src", "config")):
        if "it.norvanta.labels.agent.png" in files:
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(
                os.path.join(root, "it.norvanta.labels.agent.png"))
            stride, pixels = pixbuf.get_rowstride(), pixbuf.get_pixels()
            width = pixbuf.get_width()
            return b"".join(pixels[y * stride:y * stride + width * 4]
                            for y in range(pixbuf.get_height()))
    raise TestFailure("the build has no it.norvanta.labels.agent.png")


# --- window and tray --------------------------------------------------------------------------


def window_title_and_size():
    with Desktop() as desk:
        shell = desk.start_shell()
        item, window = started(desk, shell)
        expect(desk.x._title(window), PRODUCT_NAME, "window title")
        expect(desk.x.geometry(window), (WINDOW_WIDTH, WINDOW_HEIGHT), "inner size")

        props = item.properties()
        expect(props["Title"], PRODUCT_NAME, "tray Title")
        expect(props["ToolTip"], ("", [], PRODUCT_NAME, ""), "tray ToolTip")
        expect(props["ItemIsMenu"], False, "ItemIsMenu")
        expect(props["Status"], "Active", "Status")
        version = harness.shell_version(desk.build)
        expect(item.visible_labels(), [f"{PRODUCT_NAME} {version}", "Open Agent", "Hide",
                                       "Save support report\u2026", "Quit"],
               "menu")
        about = item.menu_layout()[0][1]
        expect(about.get("enabled"), False, "the version line is disabled")

        rgba = built_icon_rgba()
        argb = bytearray(len(rgba))
        argb[0::4], argb[1::4], argb[2::4], argb[3::4] = rgba[3::4], rgba[0::4], rgba[1::4], \
            rgba[2::4]
        pixmaps = item.icon_pixmaps()
        expect([(w, h, len(data)) for w, h, data in pixmaps],
               [(ICON_SIZE, ICON_SIZE, ICON_SIZE * ICON_SIZE * 4)], "IconPixmap sizes")
        if pixmaps[0][2] != bytes(argb):
            raise TestFailure("IconPixmap is not the application icon in ARGB order")

        # The window shows the same icon: _NET_WM_ICON holds width, height, then ARGB words.
        net_icon = window.get_full_property(desk.x.atom("_NET_WM_ICON"), 0)
        if net_icon is None or ICON_SIZE not in (net_icon.value[0], net_icon.value[1]):
            raise TestFailure("the window carries no 256x256 icon")
        if desk.artifact_dir():
            harness.screenshot(desk.display, os.path.join(desk.artifact_dir(), "window.png"))


def close_hides_and_tray_brings_back():
    """A close request hides the window; "Open Agent" and a left click (Activate) bring back the
    same page, with its state."""
    with Desktop() as desk:
        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        window = desk.x.wait_main_window()
        expect_state(desk, window, "shown", "after startup")
        marker = f"kept-{time.monotonic_ns()}"
        driver.execute("window.__desktopTestMarker = arguments[0];", marker)

        ways_back = [
            ("Open Agent", lambda: item.click("Open Agent")),
            ("Activate", lambda: item.activate(5, 5)),
        ]
        for name, bring_back in ways_back:
            desk.x.request_close(window)
            expect_state(desk, window, "hidden", f"close before {name}")
            if not harness.agent_health():
                raise TestFailure("the agent stopped answering after a close request")
            if not item_alive(desk, item):
                raise TestFailure("the tray item left the bus after a close request")
            bring_back()
            expect_state(desk, window, "shown", name)
            expect(driver.execute("return window.__desktopTestMarker;"), marker,
                   f"page state after {name}")
        if desk.artifact_dir():
            driver.screenshot(os.path.join(desk.artifact_dir(), "page.png"))


def tray_hide_and_activate():
    with Desktop() as desk:
        shell = desk.start_shell()
        item, window = started(desk, shell)
        steps = [
            ("Open Agent while shown", lambda: item.click("Open Agent"), "shown"),
            ("Hide", lambda: item.click("Hide"), "hidden"),
            ("Hide again", lambda: item.click("Hide"), "hidden"),
            ("Activate", lambda: item.activate(), "shown"),
            ("Activate while shown", lambda: item.activate(), "shown"),
            ("minimise", lambda: desk.x.iconify(window), "minimised"),
            ("Open Agent while minimised", lambda: item.click("Open Agent"), "shown"),
            ("minimise again", lambda: desk.x.iconify(window), "minimised"),
            ("Activate while minimised", lambda: item.activate(), "shown"),
        ]
        for name, action, state in steps:
            action()
            expect_state(desk, window, state, name)
            expect_stays(desk, window, state, name, settle=0.5)
        if not shell.alive():
            raise TestFailure("the shell ended")


def close_minimises_without_tray_host():
    """With no tray host the hidden window could not come back, so a close request minimises."""
    rows = [
        ("watcher without a host", dict(watcher=True, host_registered=False)),
        ("no watcher at all", dict(watcher=False)),
    ]
    for name, options in rows:
        with Desktop(**options) as desk:
            shell = desk.start_shell()
            item_name = f"org.kde.StatusNotifierItem-{shell.pid}-1"
            wait_until(lambda: item_name in desk.bus.list_names() or not shell.alive(),
                       STARTUP_TIMEOUT, f"{name}: the tray item on the bus")
            if not shell.alive():
                raise TestFailure(f"{name}: the shell ended: {shell.stderr()}")
            window = desk.x.wait_main_window()
            expect_state(desk, window, "shown", f"{name}: after startup")
            desk.x.request_close(window)
            expect_state(desk, window, "minimised", f"{name}: close request")
            if not shell.alive():
                raise TestFailure(f"{name}: the shell ended on a close request")


# --- quitting ---------------------------------------------------------------------------------


def quit_stops_owned_agent():
    with Desktop() as desk:
        shell = desk.start_shell()
        item, _window = started(desk, shell)
        if harness.agent_health() is None:
            raise TestFailure("the agent does not answer")
        agents = harness.processes_running(desk.installed_agent)
        if not agents:
            raise TestFailure(f"no agent runs from {desk.installed_agent}")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")
        expect(harness.processes_running(desk.installed_agent), [], "owned agents after Quit")
        expect(harness.agent_health(), None, "health answer after Quit")


def quit_leaves_foreign_agent():
    with Desktop() as desk, harness.foreign_agent(desk.build, desk.home) as agent:
        shell = desk.start_shell()
        item, _window = started(desk, shell)
        expect(harness.processes_running(desk.installed_agent), [],
               "agents started by the shell")
        item.click("Quit")
        expect(shell.wait(30), 0, "exit code after Quit")
        time.sleep(0.5)
        expect(agent.poll(), None, "the foreign agent's exit status")
        if harness.agent_health() is None:
            raise TestFailure("the foreign agent stopped answering")


# A sleep length no other process of the test uses, to tell the fake agent apart.
NEVER_ANSWERING_SLEEP = "601"


def unhealthy_agent_is_fatal():
    """An installed agent that never answers, with nothing newer to install: after the full
    readiness wait startup ends with 101 and the start sequence's text, the shell ends the agent
    it started, and no tray item ever appears."""
    with Desktop() as desk:
        current = os.path.join(desk.home.install_root, "current")
        os.makedirs(current)
        agent = os.path.join(current, "norvanta-agent")
        with open(agent, "w") as f:
            f.write(f"#!/bin/sh\nexec sleep {NEVER_ANSWERING_SLEEP}\n")
        os.chmod(agent, stat.S_IRWXU)
        shutil.copy2(os.path.join(desk.build, "backend", "version.json"), current)

        shell = desk.start_shell()
        code = shell.wait(120)
        expect(code, 101, "exit code")
        expect(shell.stderr().strip().splitlines()[-1:], ["Bundled agent did not become healthy"],
               "last line of the error output")
        expect(desk.watcher.registrations, [], "tray registrations")
        names = [n for n in desk.bus.list_names() if n.startswith("org.kde.StatusNotifierItem")]
        expect(names, [], "tray item names on the bus")
        # The web view's helper processes share the group and may still be on their way out.
        left = [pid for pid in harness.process_group_members(shell.pid)
                if harness.command_line(pid) == ["sleep", NEVER_ANSWERING_SLEEP]]
        expect(left, [], "the never-answering agent after startup")


# --- the page bridge --------------------------------------------------------------------------


def missing(command, key):
    return f"invalid args `{key}` for command `{command}`: command {command} missing required key {key}"


def page_commands():
    with Desktop() as desk:
        bin_dir = os.path.join(desk.home.root, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(desk.home.root, "xdg-open.log")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{opened}"\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), stat.S_IRWXU)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
        driver = desk.start_webdriver(extra_env=env)
        driver.wait_for_page(STARTUP_TIMEOUT)
        desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)

        logs = os.path.join(desk.home.install_root, "data", "logs")
        rows = [
            # name, command, args, expected outcome (a prefix when it ends in "...")
            ("update mode", "application_update_mode", {}, ("ok", "automatic")),
            ("update mode ignores args", "application_update_mode", {"url": 1},
             ("ok", "automatic")),
            ("url missing", "open_url", {}, ("error", missing("open_url", "url"))),
            ("url a number", "open_url", {"url": 5},
             ("error", "invalid args `url` for command `open_url`: ...")),
            ("url null", "open_url", {"url": None},
             ("error", "invalid args `url` for command `open_url`: ...")),
            ("url key in other case", "open_url", {"URL": "https://x"},
             ("error", missing("open_url", "url"))),
            ("url unsupported", "open_url", {"url": "ftp://x"}, ("error", "Unsupported URL")),
            ("folder missing", "open_storage_folder", {},
             ("error", missing("open_storage_folder", "kind"))),
            ("folder kind in other case", "open_storage_folder", {"kind": "Logs"},
             ("error", "Unsupported storage folder")),
            ("folder kind empty", "open_storage_folder", {"kind": ""},
             ("error", "Unsupported storage folder")),
            ("logs folder ignores kind", "open_logs_folder", {"kind": "nope"}, ("ok", None)),
            ("reveal without args", "reveal_job_file", {},
             ("error", missing("reveal_job_file", "jobId"))),
            ("reveal without kind", "reveal_job_file", {"jobId": "job-1"},
             ("error", missing("reveal_job_file", "kind"))),
            ("reveal kind a number", "reveal_job_file", {"jobId": "job-1", "kind": 1},
             ("error", "invalid args `kind` for command `reveal_job_file`: ...")),
            ("reveal bad id", "reveal_job_file", {"jobId": "../x", "kind": "pdf"},
             ("error", "Invalid job ID")),
            ("reveal empty id", "reveal_job_file", {"jobId": "", "kind": "pdf"},
             ("error", "Invalid job ID")),
            ("reveal bad kind", "reveal_job_file", {"jobId": "job-1", "kind": "PDF"},
             ("error", "Unsupported job file")),
            ("reveal missing pdf", "reveal_job_file", {"jobId": "job-1", "kind": "pdf"},
             ("error", "PDF file not found")),
            ("reveal missing svg", "reveal_job_file", {"jobId": "job_2", "kind": "svg"},
             ("error", "SVG file not found")),
            ("unknown name", "no_such_command", {}, ("error", "command no_such_command not found")),
            ("name in other case", "Open_url", {"url": "https://x"},
             ("error", "command Open_url not found")),
            ("name with a space", "open_url ", {"url": "https://x"},
             ("error", "command open_url  not found")),
            ("framework version", "application.version", {}, ("ok", "2.4.15")),
            ("refused show", "windows.show", {},
             ("error", "windows.show not allowed by the access policy")),
            ("refused hide", "windows.hide", {},
             ("error", "windows.hide not allowed by the access policy")),
            # Last: these stop the owned agent and start it again.
            ("prepare for update", "prepare_for_app_update", {}, ("ok", None)),
            ("prepare twice", "prepare_for_app_update", {}, ("ok", None)),
            ("recover", "recover_after_failed_update", {}, ("ok", None)),
        ]
        failures = []
        for name, command, args, (kind, value) in rows:
            outcome = driver.invoke(command, args, timeout=60)
            if isinstance(value, str) and value.endswith("...") and outcome[0] == kind \
                    and isinstance(outcome[1], str) and outcome[1].startswith(value[:-3]):
                continue
            if outcome != (kind, value):
                failures.append(f"{name}: {command}({args}) -> {outcome!r}, "
                                f"expected {(kind, value)!r}")
        if failures:
            raise TestFailure("\n".join(failures))
        with open(opened) as f:
            expect(f.read().splitlines(), [logs], "xdg-open arguments of open_logs_folder")
        if harness.agent_health() is None:
            raise TestFailure("the agent does not answer after recover_after_failed_update")


def zip_entries(path):
    import zipfile
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name).decode("utf-8", "replace") for name in archive.namelist()}


def support_report():
    """The tray's "Save support report…" and the page's save_support_report write a zip into
    the Downloads folder that the system's unzip opens, naming the running versions, and show
    it in the file manager."""
    with Desktop() as desk:
        downloads = os.path.join(desk.home.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        files = harness.FileManagerRecorder(desk.bus).start()
        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        item = desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        agent_version = (harness.agent_health() or {}).get("version")

        item.click("Save support report\u2026")
        zips = lambda: sorted(f for f in os.listdir(downloads) if f.endswith(".zip"))
        wait_until(lambda: len(zips()) == 1, 40, "the tray's report in Downloads")
        outcome = driver.invoke("save_support_report", {}, timeout=60)
        if outcome[0] != "ok" or not str(outcome[1]).startswith(downloads + "/norvanta-support-"):
            raise TestFailure(f"save_support_report answered {outcome!r}")
        wait_until(lambda: len(zips()) == 2, 10, "the page's report in Downloads")

        for name in zips():
            path = os.path.join(downloads, name)
            tested = harness.subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
            if tested.returncode != 0:
                raise TestFailure(f"unzip -t {name}: {tested.stdout}{tested.stderr}")
            entries = zip_entries(path)
            versions = entries.get("versions.txt", "")
            print(f"{name}: {sorted(entries)}\n{versions}", flush=True)
            for line in ["Shell: 2.4.15", f"Agent (current bundle): {agent_version}",
                         "Web engine: WebKitGTK ", "Operating system: "]:
                if line not in versions:
                    raise TestFailure(f"versions.txt of {name} lacks {line!r}:\n{versions}")
            if "is held by: this user" not in entries.get("agent.txt", ""):
                raise TestFailure(f"agent.txt of {name}: {entries.get('agent.txt')!r}")
            for listing in ["install-root.txt", "versions.txt", "agent.txt"]:
                if desk.home.home in entries.get(listing, ""):
                    raise TestFailure(f"{listing} of {name} names the home folder")
        wait_until(lambda: len(files.calls) >= 2, 10, "the reports shown")
        # Two reports in the same second are told apart by "-2", which sorts before the first.
        expect(sorted((method, [uri.rsplit("/", 1)[-1] for uri in uris])
                      for method, uris in files.calls),
               sorted(("ShowItems", [name]) for name in zips()), "the file manager's selections")


def page_origin_and_policy():
    with Desktop() as desk:
        driver = desk.start_webdriver()
        driver.wait_for_page(STARTUP_TIMEOUT)
        desk.watcher.wait_for_registration(timeout=STARTUP_TIMEOUT)
        start_url = driver.url()
        if not start_url.startswith("norvanta://localhost/"):
            raise TestFailure(f"the page is not served from norvanta://localhost: {start_url}")

        # The main frame cannot leave the application's origin.
        driver.execute("window.__stay = 1; window.location = arguments[0];",
                       f"http://127.0.0.1:{harness.AGENT_PORT}/health")
        time.sleep(2)
        expect(driver.url(), start_url, "URL after navigating away")
        expect(driver.execute("return window.__stay;"), 1, "page state after navigating away")

        # The bridge posts through the postMessage it took at document start: a page script that
        # replaces it afterwards sees none of the bridge's messages. A message the page script
        # posts itself without the token hands back nothing; the refusal goes to its id, which
        # is no call of the bridge's, and the page's own calls go on as before.
        spoofed = driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const handler = window.webkit.messageHandlers.norvanta;
            const proto = Object.getPrototypeOf(handler);
            const post = proto.postMessage;
            let intercepted = "nothing";
            proto.postMessage = function (text) {
              intercepted = text;
              return post.call(this, text);
            };
            const returned = post.call(handler, JSON.stringify(
              {token: "guess", id: 7, name: "application_update_mode", args: {}}));
            // The engine may hand back a promise of its own; it must carry nothing.
            const carried = () => Promise.resolve(returned).then(v => String(v),
                                                               e => "rejected: " + String(e));
            window.__NORVANTA__.invoke("application_update_mode", {})
              .then(v => ["ok", v], e => ["error", String(e && e.message !== undefined ? e.message : e)])
              .then(r => {
                proto.postMessage = post;
                carried().then(c => done([...r, intercepted, c]));
              });
        """)
        expect(tuple(spoofed), ("ok", "automatic", "nothing", "undefined"), "spoofed message")

        # A frame of another origin cannot use the bridge: either it is not loaded at all, or
        # it finds no bridge, or it can only post a message that nothing answers in the frame.
        framed = driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const seen = [];
            const probe = `<script>
              const say = (v) => parent.postMessage(v, "*");
              say(["loaded", null]);
              if (window.__NORVANTA__) {
                window.__NORVANTA__.invoke("application_update_mode", {}).then(
                  v => say(["ok", v]),
                  e => say(["error", String(e && e.message !== undefined ? e.message : e)]));
              } else if (window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.norvanta) {
                const posted = window.webkit.messageHandlers.norvanta.postMessage(
                  JSON.stringify({name: "application_update_mode", id: 1, args: {}}));
                Promise.resolve(posted).then(v => say(["posted", String(v)]),
                                             e => say(["posted", "rejected: " + String(e)]));
              } else {
                say(["absent", null]);
              }
            <\\/script>`;
            window.addEventListener("message", (event) => {
              seen.push(event.data);
              if (event.data[0] !== "loaded") done(seen);
            });
            const frame = document.createElement("iframe");
            frame.src = "data:text/html," + encodeURIComponent(probe);
            document.body.appendChild(frame);
            setTimeout(() => done(seen), 10000);
        """, timeout=20)
        outcomes = [tuple(entry) for entry in framed]
        print(f"data: frame: {outcomes or 'not loaded'}", flush=True)
        allowed = [[], [("loaded", None), ("absent", None)],
                   [("loaded", None), ("posted", "undefined")]]
        if outcomes not in allowed:
            raise TestFailure(f"a data: frame reached the bridge or got an answer: {outcomes!r}")
        # Whatever the frame posted was refused without disturbing the page's own calls.
        expect(driver.invoke("application_update_mode"), ("ok", "automatic"),
               "the page's call after the frame's message")


CASES = [
    ("window_title_and_size", window_title_and_size),
    ("close_hides_and_tray_brings_back", close_hides_and_tray_brings_back),
    ("tray_hide_and_activate", tray_hide_and_activate),
    ("quit_stops_owned_agent", quit_stops_owned_agent),
    ("quit_leaves_foreign_agent", quit_leaves_foreign_agent),
    ("close_minimises_without_tray_host", close_minimises_without_tray_host),
    ("unhealthy_agent_is_fatal", unhealthy_agent_is_fatal),
    ("page_commands", page_commands),
    ("page_origin_and_policy", page_origin_and_policy),
    ("support_report", support_report),
]

if __name__ == "__main__":
    harness.run_cases(CASES)
