#!/usr/bin/env python3
"""The Win32 window and notification-area icon under Wine, driven from X as a user drives them.

win32_tray_app (tray_app.cpp) is the Win32 backend wired as the shell wires it. Wine's X11 driver
shows each Windows window as an X window; with no XEmbed tray manager on the display, Wine's own
"Wine System Tray" window holds the notification-area icons. This driver clicks that icon and the
pop-up menu with xdotool (XTest, so Wine sees ordinary pointer events), sends the close request
as a window manager does (a WM_DELETE_WINDOW client message), and reads what the program logs:
its events and the state of its window (visible, minimised, foreground, focus).

    tray_clicks.py <win32_tray_app.exe>

Needs WINEPREFIX (the run's prefix, scripts/windows-test.sh) and the run's X server, without a
window manager, whose desktop the prefix's explorer runs on (NORVANTA_WINE_DISPLAY, or DISPLAY).
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

from Xlib import X, display, error
from Xlib.protocol import event

TITLE = "Norvanta Labels Agent"
TRAY_NAME = "Wine System Tray"
# Where the driver keeps Wine's tray, from the bottom right corner of the screen: clear of the
# program's windows, which the system places at the top left, and with room below and to the
# right for the menu that opens at the pointer.
TRAY_FROM_CORNER = (400, 144)
WAIT = 30.0
# The tray menu in its order: the id the program receives, the label the user clicks.
MENU = [("open", "Open Agent"), ("hide", "Hide"), ("quit", "Quit")]
LABELS = [label for _, label in MENU]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=WAIT):
    """Polls probe() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + str(path).replace("/", "\\")


class Screen:
    """The X side: top-level windows as Wine made them, pointer and keys through XTest."""

    def __init__(self, exe):
        self.exe = exe
        self.display = display.Display()
        self.root = self.display.screen().root
        self.wm_pid = self.display.intern_atom("_NET_WM_PID")
        self.wm_protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.display.intern_atom("WM_DELETE_WINDOW")
        size = self.root.get_geometry()
        self.tray_at = (size.width - TRAY_FROM_CORNER[0], size.height - TRAY_FROM_CORNER[1])
        # Resting place of the pointer between steps: over no window, so that no tooltip stays.
        self.pointer_rest = (2, size.height - 4)

    def top_levels(self):
        found = []
        for window in self.root.query_tree().children:
            try:
                attributes = window.get_attributes()
                geometry = window.get_geometry()
                pid = window.get_full_property(self.wm_pid, X.AnyPropertyType)
                found.append({
                    "window": window,
                    "name": window.get_wm_name() or "",
                    "class": (window.get_wm_class() or ("", ""))[0],
                    "pid": pid.value[0] if pid else None,
                    "mapped": attributes.map_state == X.IsViewable,
                    "override": bool(attributes.override_redirect),
                    "x": geometry.x, "y": geometry.y,
                    "width": geometry.width, "height": geometry.height,
                })
            except error.XError:
                continue  # gone while we looked
        return found

    def tray(self):
        for top in self.top_levels():
            if top["name"] == TRAY_NAME and top["mapped"]:
                return top
        return None

    def place_tray(self):
        """Wine's tray, where the program's windows do not cover it."""
        tray = wait_for("Wine's tray window", self.tray)
        if (tray["x"], tray["y"]) == self.tray_at:
            return tray
        # Moved through Wine itself, and kept above every other window: Wine's idea of where its
        # windows are and the X window agree from the start, and no window of the program ever
        # covers the icons.
        result = subprocess.run(["wine", self.exe, "place-wine-tray", *map(str, self.tray_at)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        check(result.returncode == 0, f"place-wine-tray failed: {result.stdout}")
        return wait_for("Wine's tray in its place",
                        lambda: (t := self.tray()) and (t["x"], t["y"]) == self.tray_at and t)

    def icon_point(self, index):
        """The middle of the index-th icon: Wine lines them up from the left, each a square as high
        as the tray."""
        tray = self.place_tray()
        size = tray["height"]
        return tray["x"] + size * index + size // 2, tray["y"] + size // 2

    def describe(self):
        return "--- shown windows:\n" + "\n".join(
            f"{t['name']!r} {t['class']} pid {t['pid']} at {t['x']},{t['y']} "
            f"{t['width']}x{t['height']}{' override' if t['override'] else ''}"
            for t in self.top_levels() if t["mapped"])

    def windows_of(self, pid, **match):
        return [t for t in self.top_levels()
                if t["pid"] == pid and all(t[k] == v for k, v in match.items())]

    def main_window(self, pid):
        found = self.windows_of(pid, name=TITLE)
        return found[0] if found else None

    def menu(self, pid):
        """The pop-up menu: the one override-redirect window of the program that is shown. Wine
        gives the real menu of TrackPopupMenuEx an X window of its own, so its items are clicked
        like any other, not reached through a WM_COMMAND sent to the program."""
        found = self.windows_of(pid, override=True, mapped=True)
        return found[0] if len(found) == 1 else None

    def close(self, top):
        """A close request as a window manager sends it."""
        message = event.ClientMessage(
            window=top["window"], client_type=self.wm_protocols,
            data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        top["window"].send_event(message, event_mask=X.NoEventMask)
        self.display.sync()

    @staticmethod
    def xdotool(*args):
        subprocess.run(["xdotool", *map(str, args)], check=True)

    def click(self, point, button=1):
        self.xdotool("mousemove", "--sync", point[0], point[1], "click", button)

    def rest_pointer(self):
        self.xdotool("mousemove", "--sync", *self.pointer_rest)


class App:
    """One copy of win32_tray_app under Wine, with its log."""

    def __init__(self, exe, work, name):
        self.exe = exe
        self.work = work
        self.name = name
        self.log = work / f"{name}.log"
        self.log.write_text("")
        env = dict(os.environ, NORVANTA_TEST_LOG=windows_path(self.log))
        # Output through files: a console host Wine leaves behind would hold a pipe open.
        self.out = open(work / f"{name}.out", "w")
        self.process = subprocess.Popen(["wine", exe], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=subprocess.STDOUT)
        ready = self.wait_line(r"ready pid=(\d+) agent=(\d+)")
        self.windows_pid = int(ready.group(1))

    @property
    def pid(self):
        # Wine runs the program in the process it was started as: the windows carry its pid.
        return self.process.pid

    def lines(self):
        return self.log.read_text().splitlines()

    def wait_line(self, pattern, after=0):
        def probe():
            for line in self.lines()[after:]:
                if (match := re.fullmatch(pattern, line)):
                    return match
            if self.process.poll() is not None:
                raise Failure(f"{self.name} ended ({self.process.returncode}) before a line "
                              f"like {pattern!r}:\n{self.describe()}")
            return None
        return wait_for(f"{self.name}: a line like {pattern!r}\n{self.describe()}", probe)

    def mark(self):
        return len(self.lines())

    def events_since(self, mark):
        return [line for line in self.lines()[mark:] if not line.startswith("state ")]

    def state(self):
        states = [line for line in self.lines() if line.startswith("state ")]
        if not states:
            return {}
        return {key: int(value) for key, value in
                (item.split("=") for item in states[-1].split()[1:])}

    def wait_state(self, **expected):
        def probe():
            state = self.state()
            return all(state.get(key) == value for key, value in expected.items())
        wait_for(f"{self.name}: window state {expected}, last {self.state()}\n{self.describe()}",
                 probe)

    def tool(self, *args):
        """win32_tray_app in one of its sender modes, aimed at this copy."""
        result = subprocess.run(["wine", self.exe, *map(str, args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=120)
        check(result.returncode == 0, f"{args[0]} failed: {result.stdout}")

    def wait_exit(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} did not end\n{self.describe()}")

    def stop(self):
        """Ends the copy as the session's end does, so that it takes its agent along; kills it
        when that fails."""
        if self.process.poll() is None:
            subprocess.run(["wine", self.exe, "end-session", str(self.windows_pid)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()

    def describe(self):
        return f"--- {self.name} log:\n" + "\n".join(self.lines()[-30:])


class Driver:
    def __init__(self, exe, work):
        self.exe = exe
        self.work = work
        self.screen = Screen(exe)
        self.apps = []
        self.count = 0

    def start(self):
        self.count += 1
        app = App(self.exe, self.work, f"app{self.count}")
        self.apps.append(app)
        wait_for("the main window on the display",
                 lambda: (w := self.screen.main_window(app.pid)) and w["mapped"])
        app.wait_state(visible=1)
        return app

    def stop_all(self):
        for app in self.apps:
            app.stop()
        self.apps = []
        # The icons of ended copies leave Wine's tray before the next case counts them.
        wait_for("an empty tray", lambda: self.screen.tray() is None)

    def open_menu(self, app, icon, button):
        """Clicks the icon; returns the menu window and the pointer position of the click."""
        point = self.screen.icon_point(icon)
        self.screen.click(point, button)
        try:
            menu = wait_for(f"the menu of {app.name}", lambda: self.screen.menu(app.pid))
        except Failure as failure:
            raise Failure(f"{failure} after button {button} at {point}\n"
                          f"{self.screen.describe()}\n{app.describe()}") from None
        return menu, point

    def choose(self, app, icon, item):
        """Opens the menu with a right click on the icon and clicks the item."""
        menu, _ = self.open_menu(app, icon, 3)
        # Three items of one height between the menu's borders: the middle of the item's third.
        point = (menu["x"] + menu["width"] // 2,
                 menu["y"] + menu["height"] * (2 * item + 1) // 6)
        self.screen.click(point, 1)
        wait_for("the menu to close", lambda: self.screen.menu(app.pid) is None)
        self.screen.rest_pointer()

    def dismiss(self, app):
        self.screen.xdotool("key", "Escape")
        wait_for("the menu to close", lambda: self.screen.menu(app.pid) is None)
        self.screen.rest_pointer()


# --- The cases ---------------------------------------------------------------------------------

def close_request_hides_the_window(d):
    app = d.start()
    mark = app.mark()
    d.screen.close(d.screen.main_window(app.pid))
    app.wait_line("close requested", after=mark)
    app.wait_state(visible=0)
    wait_for("the main window to leave the display",
             lambda: not d.screen.main_window(app.pid)["mapped"])
    check(app.process.poll() is None, "the program ended on a close request")


# A release on the icon opens the menu at the pointer; only the left one shows the window.
RELEASES = [
    # what, button, window hidden before, activates
    ("left release, window hidden", 1, True, True),
    ("left release, window shown", 1, False, True),
    ("right release, window hidden", 3, True, False),
    ("right release, window shown", 3, False, False),
]


def releases_open_the_menu_at_the_pointer(d):
    for what, button, hidden, activates in RELEASES:
        app = d.start()
        if hidden:
            d.screen.close(d.screen.main_window(app.pid))
            app.wait_state(visible=0)
        before = app.state()
        mark = app.mark()
        menu, point = d.open_menu(app, 0, button)
        check((menu["x"], menu["y"]) == point,
              f"{what}: the menu opened at {(menu['x'], menu['y'])}, the pointer was at {point}")
        if activates:
            app.wait_state(visible=1, minimised=0, foreground=1, focus=1)
        d.dismiss(app)
        events = app.events_since(mark)
        check(events == (["activate"] if activates else []), f"{what}: events {events}")
        # The menu closed without a choice: a window the click brought forward keeps the focus,
        # and a right click leaves the window shown or hidden as it was. (The click on the
        # taskbar took the foreground from it, as on Windows, where the taskbar comes forward.)
        if activates:
            app.wait_state(visible=1, minimised=0, foreground=1, focus=1)
        else:
            time.sleep(0.3)
            after = app.state()
            check(all(after[k] == before[k] for k in ("visible", "minimised")),
                  f"{what}: the window changed: {before} -> {after}")
        d.stop_all()


# The menu's items, one after another on one window, each through a right click on the icon.
MENU_STEPS = [
    # what, set-up, item, window state after
    ("Hide", None, "Hide", dict(visible=0)),
    ("Hide again", None, "Hide", dict(visible=0)),
    ("Open Agent on the hidden window", None, "Open Agent",
     dict(visible=1, minimised=0, foreground=1, focus=1)),
    ("Open Agent on the shown window", None, "Open Agent",
     dict(visible=1, minimised=0, foreground=1, focus=1)),
    ("Open Agent on the minimised window", "minimise", "Open Agent",
     dict(visible=1, minimised=0, foreground=1, focus=1)),
]


def menu_items_do_their_job(d):
    app = d.start()
    for what, setup, item, after in MENU_STEPS:
        if setup == "minimise":
            app.tool("minimise", app.windows_pid)
            app.wait_state(minimised=1)
        mark = app.mark()
        d.choose(app, 0, LABELS.index(item))
        app.wait_line(f"menu {MENU[LABELS.index(item)][0]}", after=mark)
        app.wait_state(**after)
        events = app.events_since(mark)
        check(len(events) == 1, f"{what}: events {events}")
        check(app.process.poll() is None, f"{what}: the program ended")
        # X agrees: the window is on the display exactly when the program says it is visible.
        wait_for(f"{what}: the display to agree",
                 lambda: d.screen.main_window(app.pid)["mapped"] == bool(after["visible"]))


# Each way to end the program stops the agent it started, then ends with code 0.
ENDINGS = [
    # what, action, through the terminate request
    ("tray Quit", lambda d, app: d.choose(app, 0, LABELS.index("Quit")), False),
    ("registered quit message", lambda d, app: app.tool("send-quit"), True),
    ("session end", lambda d, app: app.tool("end-session", app.windows_pid), True),
]


def every_ending_stops_the_agent_and_exits_0(d):
    for what, action, terminate in ENDINGS:
        app = d.start()
        mark = app.mark()
        action(d, app)
        code = app.wait_exit()
        events = app.events_since(mark)
        first = "terminate" if terminate else "menu quit"
        check(events == [first, "agent ended 1", "exit 0"], f"{what}: events {events}")
        check(code == 0, f"{what}: exit code {code}")
        wait_for(f"{what}: the windows to leave the display",
                 lambda: not d.screen.windows_of(app.pid, mapped=True))
        d.stop_all()


def keyboard_on_the_icon_shows_the_window_and_opens_the_menu(d):
    """Enter or Space on the icon focused from the keyboard does what a left release does."""
    app = d.start()
    d.screen.close(d.screen.main_window(app.pid))
    app.wait_state(visible=0)
    mark = app.mark()
    point = d.screen.icon_point(0)
    app.tool("key-select", app.windows_pid, *point)
    menu = wait_for(f"the menu of {app.name}", lambda: d.screen.menu(app.pid))
    check((menu["x"], menu["y"]) == point,
          f"the menu opened at {(menu['x'], menu['y'])}, the icon is at {point}")
    app.wait_state(visible=1, minimised=0, foreground=1, focus=1)
    # No key reached X here, so X's keyboard focus is not on the menu: a click beside it closes it.
    d.screen.click(d.screen.pointer_rest)
    wait_for("the menu to close", lambda: d.screen.menu(app.pid) is None)
    check(app.events_since(mark) == ["activate"], f"events {app.events_since(mark)}")


def taskbar_restart_adds_the_icon_again(d):
    app = d.start()
    d.screen.close(d.screen.main_window(app.pid))
    app.wait_state(visible=0)
    # The icon is gone from the tray, then TaskbarCreated reaches every top-level window.
    app.tool("lose-icons", app.windows_pid)
    mark = app.mark()
    menu, _ = d.open_menu(app, 0, 1)
    app.wait_state(visible=1, foreground=1, focus=1)
    d.dismiss(app)
    check(app.events_since(mark) == ["activate"], f"events {app.events_since(mark)}")


def a_second_copy_has_its_own_window_and_icon(d):
    first = d.start()
    second = d.start()
    check(d.screen.main_window(first.pid)["window"] != d.screen.main_window(second.pid)["window"],
          "one window for two copies")
    # The newer window is in front; a click on the older copy's icon brings that one forward.
    first.wait_state(foreground=0)
    for app, other, icon in ((first, second, 0), (second, first, 1)):
        mark, other_mark = app.mark(), other.mark()
        d.open_menu(app, icon, 1)
        app.wait_state(visible=1, foreground=1, focus=1)
        d.dismiss(app)
        check(app.events_since(mark) == ["activate"], f"{app.name}: {app.events_since(mark)}")
        check(other.events_since(other_mark) == [],
              f"{other.name}: {other.events_since(other_mark)}")
        other.wait_state(foreground=0)


CASES = [
    close_request_hides_the_window,
    releases_open_the_menu_at_the_pointer,
    menu_items_do_their_job,
    keyboard_on_the_icon_shows_the_window_and_opens_the_menu,
    every_ending_stops_the_agent_and_exits_0,
    taskbar_restart_adds_the_icon_again,
    a_second_copy_has_its_own_window_and_icon,
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tray_clicks.py <win32_tray_app.exe>")
    # The run's X server, as scripts/wine-run.sh gives it to the window tests.
    if os.environ.get("NORVANTA_NEEDS_DISPLAY") == "1" and os.environ.get("NORVANTA_WINE_DISPLAY"):
        os.environ["DISPLAY"] = os.environ["NORVANTA_WINE_DISPLAY"]
    for name in ("WINEPREFIX", "DISPLAY"):
        if not os.environ.get(name):
            sys.exit(f"tray_clicks.py: no {name}; run the Windows tests with "
                     "scripts/windows-test.sh, which prepares both")
    exe = str(Path(sys.argv[1]).resolve())
    failed = []
    with tempfile.TemporaryDirectory(prefix="norvanta-tray-") as work:
        driver = Driver(exe, Path(work))
        driver.screen.rest_pointer()
        for case in CASES:
            started = time.monotonic()
            try:
                case(driver)
                driver.stop_all()
                print(f"ok   {case.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as failure:  # every case runs; each failure is reported
                failed.append(case.__name__)
                print(f"FAIL {case.__name__}: {failure}", flush=True)
                if not isinstance(failure, Failure):
                    traceback.print_exc()
                try:
                    driver.stop_all()
                except Exception as leftover:  # the next case still runs
                    print(f"     and after it: {leftover}", flush=True)
    if failed:
        sys.exit(f"{len(failed)} of {len(CASES)} cases failed: {', '.join(failed)}")


if __name__ == "__main__":
    main()
