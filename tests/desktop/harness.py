"""Drives the real desktop shell under test: a private X display, a private session bus with a
StatusNotifierWatcher stand-in, the shell process with a throw-away home, a WebDriver client and
X11 window helpers.

Every piece is a context manager that kills what it started, so a failing test leaves nothing
running. Waits are bounded; a test passes shorter limits where it wants to.
"""

import base64
import contextlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PRODUCT_NAME = "Norvanta Labels Agent"
AGENT_PORT = 49210
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"


class TestFailure(AssertionError):
    pass


def wait_until(predicate, timeout, what, step=0.05):
    """Polls `predicate` until it returns a true value, which is returned; fails after
    `timeout` seconds naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def kill_group(proc, sig=signal.SIGKILL):
    """Ends a process started with start_new_session=True together with its group."""
    if proc is None:
        return
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, sig)
    with contextlib.suppress(Exception):
        proc.wait(timeout=10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- display and window manager -------------------------------------------------------------


# Display numbers are handed out here rather than by Xvfb -displayfd: tests run in network
# namespaces of their own, where Xvfb cannot see the abstract sockets of the other tests' servers
# and would pick the same number, while the socket files in /tmp/.X11-unix are shared.
DISPLAY_NUMBERS = range(100, 400)


def _x_server_alive(number):
    try:
        with open(f"/tmp/.X{number}-lock") as f:
            pid = int(f.read().strip())
        os.kill(pid, 0)
        return True
    except (OSError, ValueError):
        return False


@contextlib.contextmanager
def xvfb(size="1280x1024x24"):
    """A private X server; yields its DISPLAY value (":N")."""
    import fcntl
    for number in DISPLAY_NUMBERS:
        claim = open(f"/tmp/norvanta-desktop-display-{number}.lock", "w")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            claim.close()
            continue
        if _x_server_alive(number):
            claim.close()
            continue
        # What is left at this number is from a server of ours that was killed.
        for stale in (f"/tmp/.X{number}-lock", f"/tmp/.X11-unix/X{number}"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(stale)
        proc = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}")
                       or proc.poll() is not None, 15, "Xvfb to listen")
            if proc.poll() is not None:
                continue
            yield f":{number}"
            return
        finally:
            # A clean stop removes the server's lock and socket files.
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                kill_group(proc)
            claim.close()
    raise TestFailure("no free X display number")


@contextlib.contextmanager
def openbox(display):
    """A light window manager, so that close, minimise and focus mean what they do on a
    desktop."""
    env = dict(os.environ, DISPLAY=display)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: _wm_running(display), 10, "openbox to manage the screen")
        yield proc
    finally:
        kill_group(proc)


def _wm_running(display):
    from Xlib import display as xdisplay
    d = xdisplay.Display(display)
    try:
        atom = d.intern_atom("_NET_SUPPORTING_WM_CHECK")
        return d.screen().root.get_full_property(atom, 0) is not None
    finally:
        d.close()


# --- session bus and the tray watcher stand-in ----------------------------------------------


@contextlib.contextmanager
def session_bus():
    """A private dbus-daemon; yields its address."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    try:
        address = proc.stdout.readline().strip()
        if not address:
            raise TestFailure("dbus-daemon did not start")
        yield address
    finally:
        kill_group(proc)


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class BusClient:
    """A GDBus connection to the private bus with its own dispatching thread."""

    def __init__(self, address):
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.connection = None
        ready = threading.Event()
        failure = []

        def run():
            self.context.push_thread_default()
            try:
                self.connection = Gio.DBusConnection.new_for_address_sync(
                    address,
                    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                    None, None)
            except GLib.Error as error:  # pragma: no cover - reported below
                failure.append(error)
            ready.set()
            if not failure:
                self.loop.run()
            self.context.pop_thread_default()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)
        if failure or self.connection is None:
            raise TestFailure(f"cannot connect to the test bus: {failure}")

    def on_loop(self, function):
        """Runs `function` on the dispatching thread and returns its result."""
        done = threading.Event()
        result = []

        def call(*_):
            try:
                result.append((True, function()))
            except Exception as error:  # handed back to the caller
                result.append((False, error))
            done.set()
            return False

        source = GLib.idle_source_new()
        source.set_callback(call)
        source.attach(self.context)
        if not done.wait(10):
            raise TestFailure("the bus thread did not run the request")
        ok, value = result[0]
        if not ok:
            raise value
        return value

    def call(self, name, path, interface, method, args=None, reply_type=None, timeout=5):
        reply = self.connection.call_sync(
            name, path, interface, method, args,
            GLib.VariantType(reply_type) if reply_type else None,
            Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack() if reply is not None else None

    def name_owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner",
                             GLib.Variant("(s)", (name,)), "(s)")[0]
        except GLib.Error:
            return None

    def list_names(self):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", None, "(as)")[0]

    def close(self):
        with contextlib.suppress(Exception):
            self.connection.close_sync(None)
        self.loop.quit()
        self.thread.join(5)


class TrayItem:
    """The test's view of one registered StatusNotifierItem and its exported menu."""

    def __init__(self, bus, service, sender):
        self.bus = bus
        if service.startswith("/"):
            self.name, self.path = sender, service
        else:
            self.name, self.path = service, "/StatusNotifierItem"

    def properties(self):
        return self.bus.call(self.name, self.path, "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")[0]

    def icon_pixmaps(self):
        """IconPixmap as a list of (width, height, bytes)."""
        reply = self.bus.connection.call_sync(
            self.name, self.path, "org.freedesktop.DBus.Properties", "Get",
            GLib.Variant("(ss)", (ITEM_INTERFACE, "IconPixmap")), GLib.VariantType("(v)"),
            Gio.DBusCallFlags.NONE, 5000, None)
        pixmaps = reply.get_child_value(0).get_variant()
        result = []
        for i in range(pixmaps.n_children()):
            entry = pixmaps.get_child_value(i)
            data = entry.get_child_value(2).get_data_as_bytes().get_data()
            result.append((entry.get_child_value(0).get_int32(),
                           entry.get_child_value(1).get_int32(), bytes(data)))
        return result

    def activate(self, x=0, y=0):
        self.bus.call(self.name, self.path, ITEM_INTERFACE, "Activate",
                      GLib.Variant("(ii)", (x, y)))

    def call_method(self, method, signature, args):
        self.bus.call(self.name, self.path, ITEM_INTERFACE, method,
                      GLib.Variant(signature, args))

    def property(self, name):
        return self.bus.call(self.name, self.path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")[0]

    def menu_path(self):
        return self.property("Menu")

    def visible_labels(self):
        """The labels of the menu's entries that are shown, in order."""
        return [p.get("label") for _, p in self.menu_layout() if p.get("visible", True)]

    def menu_layout(self):
        """The menu's top-level entries as a list of (id, properties) in order."""
        _revision, layout = self.bus.call(
            self.name, self.menu_path(), MENU_INTERFACE, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _root_id, _root_props, children = layout
        return [(child[0], child[1]) for child in children]

    def open_menu(self):
        """What a host does as it opens the menu: AboutToShow on the root, then its "opened"
        event."""
        menu = self.menu_path()
        self.bus.call(self.name, menu, MENU_INTERFACE, "AboutToShow", GLib.Variant("(i)", (0,)),
                      "(b)")
        self.bus.call(self.name, menu, MENU_INTERFACE, "Event",
                      GLib.Variant("(isvu)", (0, "opened", GLib.Variant("s", ""), 0)))

    def click(self, label):
        """Sends the host's "clicked" event for the menu entry with this label."""
        menu = self.menu_path()
        for item_id, props in self.menu_layout():
            if props.get("label") == label:
                self.bus.call(
                    self.name, menu, MENU_INTERFACE, "Event",
                    GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))
                return
        raise TestFailure(f"menu has no entry {label!r}")


class Watcher:
    """A StatusNotifierWatcher stand-in: records item registrations and says whether a host is
    present."""

    def __init__(self, bus, host_registered=True):
        self.bus = bus
        self.host_registered = host_registered
        self.registrations = []  # (sender, service) in arrival order
        self.condition = threading.Condition()
        self.owner_id = 0
        self.object_id = 0
        self.node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def start(self):
        """Takes the watcher name and waits until the bus says it is ours."""
        def export():
            self.object_id = self.bus.connection.register_object(
                WATCHER_PATH, self.node.interfaces[0], self._method, self._property, None)
            self.owner_id = Gio.bus_own_name_on_connection(
                self.bus.connection, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE, None, None)
        self.bus.on_loop(export)
        own = self.bus.connection.get_unique_name()
        wait_until(lambda: self.bus.name_owner(WATCHER_NAME) == own, 10, "the watcher name")
        return self

    def stop(self):
        """Gives up the name and the object, as a watcher that exits would."""
        def unexport():
            if self.owner_id:
                Gio.bus_unown_name(self.owner_id)
                self.owner_id = 0
            if self.object_id:
                self.bus.connection.unregister_object(self.object_id)
                self.object_id = 0
        self.bus.on_loop(unexport)
        wait_until(lambda: self.bus.name_owner(WATCHER_NAME) is None, 10, "the name to go")

    def set_host(self, registered):
        """Changes IsStatusNotifierHostRegistered and emits the matching signal."""
        self.host_registered = registered
        signal_name = ("StatusNotifierHostRegistered" if registered
                       else "StatusNotifierHostUnregistered")
        self.bus.on_loop(lambda: self.bus.connection.emit_signal(
            None, WATCHER_PATH, WATCHER_NAME, signal_name, None))

    def _method(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.condition:
                self.registrations.append((sender, params.unpack()[0]))
                self.condition.notify_all()
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host_registered)
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for _, s in self.registrations])
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_for_registration(self, count=1, timeout=15):
        """Waits for the count-th registration and returns its TrayItem."""
        with self.condition:
            if not self.condition.wait_for(lambda: len(self.registrations) >= count, timeout):
                raise TestFailure(f"no tray item registered within {timeout}s "
                                  f"({len(self.registrations)} so far)")
            sender, service = self.registrations[count - 1]
        return TrayItem(self.bus, service, sender)


# --- the shell --------------------------------------------------------------------------------


def build_dir():
    return os.environ.get("NORVANTA_BUILD_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def shell_version(build=None):
    """The application version the build was configured with."""
    with open(os.path.join(build or build_dir(), "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("NORVANTA_APP_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise TestFailure("no NORVANTA_APP_VERSION in the build's cache")


def shell_binary(build=None):
    return os.path.join(build or build_dir(), "norvanta-labels-agent")


class Home:
    """A throw-away home with its own data folder, so the shell installs its agent into a
    temporary install root."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="norvanta-desktop-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        os.makedirs(self.home)
        os.makedirs(self.data_home)

    @property
    def install_root(self):
        return os.path.join(self.data_home, "NorvantaAgent")

    def env(self, display, bus_address, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": self.runtime_dir(),
            "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            # A start failure's dialog is made and then closes by itself: no test waits on it
            # unless it asks for a longer time.
            "NORVANTA_DIALOG_TIMEOUT_MS": "1",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra or {})
        return env

    def runtime_dir(self):
        path = os.path.join(self.root, "run")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class ShellProcess:
    """The shell started directly (not through WebDriver)."""

    def __init__(self, binary, env, log_dir, args=(), name="shell"):
        self.stdout_path = os.path.join(log_dir, f"{name}.stdout")
        self.stderr_path = os.path.join(log_dir, f"{name}.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the shell did not exit within {timeout}s") from None

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        kill_group(self.proc)


def processes_running(executable):
    """Pids of live (not zombie) processes whose executable is `executable`."""
    found = []
    target = os.path.realpath(executable)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if exe.removesuffix(" (deleted)") == target and state != "Z":
            found.append(int(entry))
    return found


def process_group_members(pgid):
    """Pids of live (not zombie) processes in process group `pgid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def command_line(pid):
    """The arguments of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def agent_health(timeout=0.5):
    """The agent's /health answer as JSON, or None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{AGENT_PORT}/health",
                                    timeout=timeout) as reply:
            return json.loads(reply.read())
    except (OSError, ValueError):
        return None


def kill_pids(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def foreign_agent(build, home):
    """Starts the reference agent as if another program had started it before the shell: a copy
    of the source bundle outside the install root, with the agent's environment."""
    bundle = os.path.join(home.root, "foreign-agent")
    shutil.copytree(os.path.join(build, "backend"), bundle)
    data = os.path.join(home.root, "foreign-data")
    env = dict(os.environ, NORVANTA_DESKTOP_MANAGED_UPDATES="1",
               NORVANTA_INSTALL_ROOT=home.root, NORVANTA_DATA_DIR=data,
               NORVANTA_RUNTIME_DIR=os.path.join(data, "runtime"),
               NORVANTA_FRONTEND_PORT=str(AGENT_PORT))
    proc = subprocess.Popen([os.path.join(bundle, "norvanta-agent")], cwd=bundle, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        wait_until(agent_health, 20, "the foreign agent to answer")
        yield proc
    finally:
        kill_group(proc)


# --- X11 windows ------------------------------------------------------------------------------


class X:
    """Window queries and requests through python3-xlib."""

    WITHDRAWN, NORMAL, ICONIC = 0, 1, 3

    def __init__(self, display):
        from Xlib import display as xdisplay
        self.d = xdisplay.Display(display)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom

    def close(self):
        with contextlib.suppress(Exception):
            self.d.close()

    def _title(self, window):
        try:
            value = window.get_full_property(self.atom("_NET_WM_NAME"), 0)
            if value is not None:
                raw = value.value
                return raw.decode() if isinstance(raw, bytes) else str(raw)
            name = window.get_wm_name()
            return name.decode() if isinstance(name, bytes) else name
        except Exception:
            return None

    def _walk(self, window):
        try:
            children = window.query_tree().children
        except Exception:
            return
        for child in children:
            yield child
            yield from self._walk(child)

    def windows_titled(self, title):
        return [w for w in self._walk(self.root) if self._title(w) == title]

    def geometry(self, window):
        g = window.get_geometry()
        return g.width, g.height

    def main_window(self, title=PRODUCT_NAME, visible_only=False):
        """The application window of this title: GTK also makes a small leader window with the
        same title, so take the largest (of the visible ones when asked)."""
        candidates = []
        for w in self.windows_titled(title):
            try:
                width, height = self.geometry(w)
            except Exception:
                continue
            if visible_only and not self.viewable(w):
                continue
            candidates.append((width * height, w))
        if not candidates:
            return None
        return max(candidates, key=lambda c: c[0])[1]

    def wait_main_window(self, timeout=30, title=PRODUCT_NAME):
        """Waits for the window of this title to be on screen and returns it."""
        return wait_until(lambda: self.main_window(title, visible_only=True), timeout,
                          f"a visible window titled {title!r}")

    def viewable(self, window):
        from Xlib import X as XC
        try:
            return window.get_attributes().map_state == XC.IsViewable
        except Exception:
            return False

    def wm_state(self, window):
        """ICCCM WM_STATE of a client window (WITHDRAWN when unset)."""
        atom = self.atom("WM_STATE")
        try:
            value = window.get_full_property(atom, atom)
        except Exception:
            return self.WITHDRAWN
        return value.value[0] if value is not None and len(value.value) else self.WITHDRAWN

    def net_wm_state(self, window):
        value = window.get_full_property(self.atom("_NET_WM_STATE"), 0)
        if value is None:
            return set()
        return {self.d.get_atom_name(a) for a in value.value}

    def request_close(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager does for the title bar's close button."""
        from Xlib import X as XC
        from Xlib.protocol import event
        message = event.ClientMessage(
            window=window, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), XC.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=XC.NoEventMask)
        self.d.flush()

    def iconify(self, window):
        """Asks the window manager to minimise the window (ICCCM WM_CHANGE_STATE)."""
        from Xlib import X as XC
        from Xlib.protocol import event
        message = event.ClientMessage(
            window=window, client_type=self.atom("WM_CHANGE_STATE"),
            data=(32, [self.ICONIC, 0, 0, 0, 0]))
        self.root.send_event(message, event_mask=XC.SubstructureRedirectMask
                             | XC.SubstructureNotifyMask)
        self.d.flush()

    def sync(self):
        self.d.sync()


def screenshot(display, path):
    """Saves the whole screen as PNG (ImageMagick's import), for looking at."""
    subprocess.run(["import", "-display", display, "-window", "root", path],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=False)


# --- WebDriver --------------------------------------------------------------------------------


class WebDriverError(TestFailure):
    pass


class WebDriver:
    """A minimal W3C WebDriver client for WebKitWebDriver, which starts the shell itself."""

    def __init__(self, binary, env, log_dir, args=()):
        self.port = free_port()
        self.log_path = os.path.join(log_dir, "webdriver.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                         stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            wait_until(self._up, 15, "WebKitWebDriver to listen")
            capabilities = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
            value = self._request("POST", "/session", capabilities, timeout=120)
            self.session = value["sessionId"]
        except Exception as error:
            self.quit()
            raise WebDriverError(f"{error}\n--- WebKitWebDriver and shell output:\n"
                                 f"{self.log_tail()}") from None

    def log_tail(self, size=4000):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-size:].decode(errors="replace")
        except OSError:
            return ""

    def _up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as error:
            try:
                value = json.loads(error.read())["value"]
            except Exception:
                value = {"error": str(error), "message": ""}
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None

    def _session(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with a callback as its last argument (arguments[arguments.length-1])."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout + 10)

    def invoke(self, name, args=None, timeout=30):
        """Calls the page bridge's invoke and returns ("ok", value) or ("error", value)."""
        script = """
            const [name, args, done] = arguments;
            window.__NORVANTA__.invoke(name, args).then(
                value => done(["ok", value === undefined ? null : value]),
                error => done(["error", error === undefined ? null : error]));
        """
        return tuple(self.execute_async(script, name, args if args is not None else {},
                                        timeout=timeout))

    def url(self):
        return self._session("GET", "/url")

    def title(self):
        return self._session("GET", "/title")

    def screenshot(self, path):
        data = self._session("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def wait_for_page(self, timeout=60):
        return wait_until(
            lambda: self.execute("return document.readyState === 'complete' && "
                                 "typeof window.__NORVANTA__ === 'object';"),
            timeout, "the page and its bridge")

    def quit(self):
        if self.session is not None:
            with contextlib.suppress(Exception):
                self._session("DELETE", "", timeout=10)
            self.session = None
        kill_group(self.proc)


# --- one test's world -------------------------------------------------------------------------


class Desktop:
    """Display, window manager, bus, watcher and home of one test, cleaned up on exit.

        with Desktop(wm=True) as desk:
            shell = desk.start_shell()
            item = desk.watcher.wait_for_registration()
    """

    def __init__(self, wm=True, watcher=True, host_registered=True, build=None):
        self.want_wm = wm
        self.want_watcher = watcher
        self.host_registered = host_registered
        self.build = build or build_dir()
        self.stack = contextlib.ExitStack()
        self.processes = []
        self.watcher = None

    def __enter__(self):
        try:
            self.home = Home()
            self.stack.callback(self.home.cleanup)
            self.display = self.stack.enter_context(xvfb())
            if self.want_wm:
                self.stack.enter_context(openbox(self.display))
            self.bus_address = self.stack.enter_context(session_bus())
            self.bus = BusClient(self.bus_address)
            self.stack.callback(self.bus.close)
            self.watcher = Watcher(self.bus, self.host_registered)
            if self.want_watcher:
                self.watcher.start()
            self.x = X(self.display)
            self.stack.callback(self.x.close)
            # Whatever runs from the install root (the owned agent) dies with the test.
            self.stack.callback(lambda: kill_pids(processes_running(self.installed_agent)))
        except Exception:
            self.stack.close()
            raise
        return self

    def __exit__(self, *exc):
        for kill in reversed(self.processes):
            kill()
        self.stack.close()
        return False

    @property
    def installed_agent(self):
        return os.path.join(self.home.install_root, "current", "norvanta-agent")

    def env(self, extra=None):
        return self.home.env(self.display, self.bus_address, extra)

    def start_shell(self, binary=None, extra_env=None, args=(), name="shell"):
        shell = ShellProcess(binary or shell_binary(self.build), self.env(extra_env),
                             self.home.root, args, name)
        self.processes.append(shell.kill)
        return shell

    def start_webdriver(self, binary=None, extra_env=None, attempts=5):
        """The shell started by WebKitWebDriver, with a session on its main window.

        The shell's automation hookup sometimes answers the session's first browsing-context
        request with no view (a shell-side race, not a product path); then this tries again
        with a fresh shell, saying so on the output."""
        for attempt in range(1, attempts + 1):
            try:
                driver = WebDriver(binary or shell_binary(self.build), self.env(extra_env),
                                   self.home.root)
            except WebDriverError as error:
                if attempt == attempts or "new browsing context" not in str(error):
                    raise
                print(f"note: WebDriver session attempt {attempt} failed, retrying: "
                      f"{str(error).splitlines()[0]}", flush=True)
                kill_pids(processes_running(self.installed_agent))
                wait_until(lambda: agent_health() is None, 10, "the agent port to be free")
                continue
            self.processes.append(driver.quit)
            return driver

    def artifact_dir(self):
        path = os.environ.get("NORVANTA_TEST_ARTIFACTS")
        if path:
            os.makedirs(path, exist_ok=True)
        return path


def run_cases(cases):
    """Runs named test functions, prints one line each, and exits non-zero if any failed. A
    test name on the command line runs only that one."""
    import sys
    import traceback
    selected = sys.argv[1:]
    failed = []
    for name, function in cases:
        if selected and name not in selected:
            continue
        started = time.monotonic()
        try:
            function()
            print(f"PASS {name} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception:
            failed.append(name)
            print(f"FAIL {name} ({time.monotonic() - started:.1f}s)", flush=True)
            traceback.print_exc()
    if failed:
        print("failed: " + ", ".join(failed), flush=True)
        sys.exit(1)


# --- page driving and desktop recorders -----------------------------------------------------


def focus_window(display, window):
    """Gives the X window the input focus through the window manager, as a click on it would;
    the page only polls while its window has the focus."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "windowactivate", "--sync", str(window.id)], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=False)
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=False)


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def find_element(driver, css):
    """The WebDriver reference of the first element matching `css`."""
    value = driver._session("POST", "/element", {"using": "css selector", "value": css})
    if not isinstance(value, dict) or ELEMENT_KEY not in value:
        raise TestFailure(f"no element for {css!r}: {value!r}")
    return value[ELEMENT_KEY]


def click_element(driver, css):
    """A WebDriver element click: pointer events at the element's centre, as a user's click."""
    element = find_element(driver, css)
    driver._session("POST", f"/element/{element}/click")


def press_keys(driver, *keys):
    """Key presses as a keyboard user makes them, through WebDriver actions."""
    steps = []
    for key in keys:
        steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    driver._session("POST", "/actions",
                    {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})


def type_into(driver, css, text):
    """Clears a field and types `text` into it key by key."""
    element = find_element(driver, css)
    driver._session("POST", f"/element/{element}/clear")
    driver._session("POST", f"/element/{element}/value", {"text": text})


FILE_MANAGER_XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
    <method name="ShowFolders">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""


class FileManagerRecorder:
    """org.freedesktop.FileManager1 on the test's bus: records (method, uris) of each call."""

    NAME = "org.freedesktop.FileManager1"
    PATH = "/org/freedesktop/FileManager1"

    def __init__(self, bus):
        self.bus = bus
        self.calls = []
        self.node = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER_XML)

    def start(self):
        def export():
            self.bus.connection.register_object(self.PATH, self.node.interfaces[0],
                                                self._method, None, None)
            Gio.bus_own_name_on_connection(self.bus.connection, self.NAME,
                                           Gio.BusNameOwnerFlags.NONE, None, None)
        self.bus.on_loop(export)
        own = self.bus.connection.get_unique_name()
        wait_until(lambda: self.bus.name_owner(self.NAME) == own, 10, "the file manager name")
        return self

    def _method(self, connection, sender, path, interface, method, params, invocation):
        self.calls.append((method, list(params.unpack()[0])))
        invocation.return_value(None)


def install_url_recorder(home):
    """Makes a recording program the default handler of http and https addresses in the test
    home's XDG folders; returns the record file, one address per line."""
    record = os.path.join(home.root, "opened-urls.log")
    script = os.path.join(home.root, "bin", "record-url")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    applications = os.path.join(home.data_home, "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "norvanta-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                f'Exec="{script}" %u\n'
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    config = os.path.join(home.root, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                "x-scheme-handler/http=norvanta-test-browser.desktop\n"
                "x-scheme-handler/https=norvanta-test-browser.desktop\n")
    return record


def install_xdg_open_recorder(home):
    """A fake xdg-open first on PATH; returns (extra environment, record file)."""
    bin_dir = os.path.join(home.root, "xdg-bin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(home.root, "xdg-open.log")
    with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{record}"\n')
    os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
    return {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}, record


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def agent_get(path, timeout=5, method="GET"):
    """One request to the agent without an Origin, as a local tool would make; JSON answer."""
    request = urllib.request.Request(f"http://127.0.0.1:{AGENT_PORT}{path}", method=method,
                                     data=b"" if method == "POST" else None)
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def process_environment(pid):
    """The environment of a running process as a dict."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def shell_pid(desk):
    """The one shell on this test's display (other tests may run the same program)."""
    pids = [p for p in processes_running(shell_binary(desk.build))
            if process_environment(p).get("DISPLAY") == desk.display]
    if len(pids) != 1:
        raise TestFailure(f"expected one shell process: {pids}")
    return pids[0]


def wrap_installed_agent(desk, body):
    """Installs the bundled agent as the current one under a shell script of the test's own:
    `body(real)` gives the script's lines after `#!/bin/sh`, where `real` is the agent itself, so
    that a test can delay it, end it, or run it only once. The wrapper's path."""
    current = os.path.join(desk.home.install_root, "current")
    shutil.copytree(os.path.join(desk.build, "backend"), current)
    real = os.path.join(current, "norvanta-agent.real")
    os.rename(os.path.join(current, "norvanta-agent"), real)
    wrapper = os.path.join(current, "norvanta-agent")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n" + body(real))
    os.chmod(wrapper, stat.S_IRWXU)
    return wrapper
