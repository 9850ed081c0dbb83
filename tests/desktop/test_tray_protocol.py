"""The tray item and its menu as a tray host sees them on the session bus, through a small
program that owns a tray item and nothing else (tray_demo)."""

import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import TestFailure, wait_until  # noqa: E402

DEMO = os.environ.get("TRAY_DEMO") or (sys.argv.pop(1) if len(sys.argv) > 1 else None)


class Demo:
    """tray_demo on the test bus, with its event lines collected."""

    def __init__(self, bus_address, *args):
        self.lines = []
        self.lock = threading.Lock()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)
        self.proc = subprocess.Popen([DEMO, *args], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def seen(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, line, timeout=10):
        wait_until(lambda: line in self.seen(), timeout, f"{line!r} from tray_demo")

    def lines_after(self, count):
        return self.seen()[count:]

    def kill(self):
        harness.kill_group(self.proc)


class World:
    def __init__(self, watcher=True, host_registered=True):
        self.want_watcher = watcher
        self.host_registered = host_registered

    def __enter__(self):
        self.bus_cm = harness.session_bus()
        self.address = self.bus_cm.__enter__()
        self.bus = harness.BusClient(self.address)
        self.watcher = harness.Watcher(self.bus, self.host_registered)
        if self.want_watcher:
            self.watcher.start()
        self.demos = []
        return self

    def demo(self, *args):
        demo = Demo(self.address, *args)
        self.demos.append(demo)
        return demo

    def __exit__(self, *exc):
        for demo in self.demos:
            demo.kill()
        self.bus.close()
        self.bus_cm.__exit__(*exc)
        return False


def expect(actual, expected, what):
    if actual != expected:
        raise TestFailure(f"{what}: expected {expected!r}, got {actual!r}")


def test_item_properties():
    with World() as world:
        demo = world.demo()
        item = world.watcher.wait_for_registration()
        demo.wait_line(f"bus-name {item.name}")
        expect(item.name, f"org.kde.StatusNotifierItem-{demo.proc.pid}-1", "bus name")
        sender, _ = world.watcher.registrations[0]
        expect(world.bus.name_owner(item.name), sender, "owner of the item's name")
        props = item.properties()
        rows = [
            ("Category", "ApplicationStatus"),
            ("Id", "norvanta-tray-demo"),
            ("Title", "Tray Demo"),
            ("Status", "Active"),
            ("ToolTip", ("", [], "Tray Demo Tooltip", "")),
            ("ItemIsMenu", False),
            ("Menu", "/MenuBar"),
        ]
        for key, value in rows:
            expect(props.get(key), value, key)
        # Straight RGBA 1,2,3,4 | 5,6,7,8 in ARGB network order.
        expect(item.icon_pixmaps(), [(2, 1, bytes([4, 1, 2, 3, 8, 5, 6, 7]))], "IconPixmap")


def test_icon_variants():
    with World() as world:
        demo = world.demo("--no-icon")
        item = world.watcher.wait_for_registration()
        expect(item.icon_pixmaps(), [], "IconPixmap without an image")
        demo.kill()
        bad = world.demo("--bad-icon")
        expect(bad.proc.wait(timeout=10), 1, "exit code with a mis-sized icon")
        wait_until(lambda: any(line.startswith("error Tray icon of 2x2 pixels needs 16 bytes")
                               for line in bad.seen()), 5, "the size error")


def test_menu_and_activation():
    with World() as world:
        demo = world.demo()
        item = world.watcher.wait_for_registration()
        demo.wait_line(f"bus-name {item.name}")
        layout = item.menu_layout()
        expect([props.get("label") for _, props in layout], ["Open Agent", "Hide", "Quit"],
               "menu labels")
        for _, props in layout:
            if props.get("enabled", True) is not True or props.get("visible", True) is not True:
                raise TestFailure(f"menu entry not enabled and visible: {props}")
            if props.get("type", "standard") != "standard" or "shortcut" in props:
                raise TestFailure(f"menu entry is a separator or has a shortcut: {props}")
        if len({item_id for item_id, _ in layout}) != 3:
            raise TestFailure(f"menu ids are not distinct: {layout}")

        # Hosts call these for right clicks, middle clicks and the wheel; the item ignores them.
        for method, signature, args in [("ContextMenu", "(ii)", (1, 2)),
                                        ("SecondaryActivate", "(ii)", (1, 2)),
                                        ("Scroll", "(is)", (3, "vertical"))]:
            item.call_method(method, signature, args)
        rows = [
            ("Open Agent", lambda: item.click("Open Agent"), "menu open"),
            ("Hide", lambda: item.click("Hide"), "menu hide"),
            ("Activate", lambda: item.activate(10, 20), "activate"),
            ("Hide again", lambda: item.click("Hide"), "menu hide"),
        ]
        for name, action, line in rows:
            before = len(demo.seen())
            action()
            wait_until(lambda: demo.lines_after(before), 10, f"the event of {name}")
            expect(demo.lines_after(before), [line], name)
        item.click("Quit")
        demo.wait_line("menu quit")
        expect(demo.proc.wait(timeout=10), 0, "exit code after Quit")


def test_watcher_appears_later_and_again():
    with World(watcher=False) as world:
        demo = world.demo()
        wait_until(lambda: any(line.startswith("bus-name ") for line in demo.seen()), 10,
                   "the item")
        expect(demo.seen()[0], "host 0", "host without a watcher")
        world.watcher.start()
        item = world.watcher.wait_for_registration(1)
        expect(item.properties().get("Title"), "Tray Demo", "Title after a late watcher")
        demo.wait_line("host 1")
        world.watcher.stop()
        world.watcher.start()
        again = world.watcher.wait_for_registration(2)
        expect(again.name, item.name, "the item registers again under its name")


def test_host_presence_follows_the_watcher():
    with World(host_registered=False) as world:
        demo = world.demo()
        world.watcher.wait_for_registration()
        wait_until(lambda: any(line.startswith("bus-name ") for line in demo.seen()), 10,
                   "the item")
        expect(demo.seen()[0], "host 0", "initial presence with no host")
        steps = [
            ("host registers", lambda: world.watcher.set_host(True), "host 1"),
            ("host leaves", lambda: world.watcher.set_host(False), "host 0"),
            ("host returns", lambda: world.watcher.set_host(True), "host 1"),
            ("watcher exits", world.watcher.stop, "host 0"),
            ("watcher returns with a host", world.watcher.start, "host 1"),
        ]
        for name, action, line in steps:
            before = len(demo.seen())
            action()
            wait_until(lambda: line in demo.lines_after(before), 10, name)


if __name__ == "__main__":
    if not DEMO:
        sys.exit("usage: test_tray_protocol.py <tray_demo> [test name]")
    harness.run_cases([
        ("item_properties", test_item_properties),
        ("icon_variants", test_icon_variants),
        ("menu_and_activation", test_menu_and_activation),
        ("watcher_appears_later_and_again", test_watcher_appears_later_and_again),
        ("host_presence_follows_the_watcher", test_host_presence_follows_the_watcher),
    ])
