"""The web view as a resource, in figures: memory of the whole program (the shell, its engine
processes and the agent) in the tray never opened, with the window shown, and after the view was
released; and the time from "Open Agent" after a release until the page is painted again.

    webview_bench.py <build dir>

Memory is summed over the shell's process tree from smaps_rollup: USS (Private_Clean +
Private_Dirty, what this program alone holds) and PSS (with its share of the libraries). The dirty
part of USS (Private_Dirty) is printed too. "After the release" is measured once the shell has
also handed back the engine's code pages (3 s after the release). Reopening is timed 5 s after a
release, as a user meets it, and at once after one, while the old engine processes are still
being torn down; and the first opening of a shell started in the tray, which also loads the web
engine module. "Open Agent" is also clicked in the tray menu, a moment after the menu opened, as a
user does: the menu's opening starts the page, so the time is counted from the click.
"Painted" is judged from outside: a pixel in the page's left padding shows the page background
(#101616). The page takes its kept state before its first render, so that paint is the page with
its state. Prints a table; never fails on a figure.
"""

import os
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "desktop"))
import harness  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402
from Xlib import X  # noqa: E402

BACKGROUND = (0x10, 0x16, 0x16)
PROBE = (8, 360)
ROUNDS = 5
# From the menu opening to the click on its entry: a quick user's pointer travel and reading.
MENU_TO_CLICK = 0.4
ENGINE = ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess")


def family(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                pass
    found, grew = {pid}, True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in found and child not in found:
                found.add(child)
                grew = True
    return found


def memory(pid):
    uss = pss = dirty = 0
    names = []
    for p in family(pid):
        try:
            names.append(os.path.basename(os.readlink(f"/proc/{p}/exe")))
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
                    if line.startswith("Private_Dirty:"):
                        dirty += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return uss / 1024, pss / 1024, dirty / 1024, sum(1 for n in names if n in ENGINE)


def engine_count(pid):
    return memory(pid)[3]


def painted(x, window):
    try:
        raw = window.get_image(PROBE[0], PROBE[1], 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    except Exception:
        return False
    b, g, r = raw[0], raw[1], raw[2]
    return all(abs(a - e) <= 2 for a, e in zip((r, g, b), BACKGROUND))


def open_and_time(desk, item, window):
    """Activate on the tray item; ms until the page is painted."""
    start = time.monotonic()
    item.activate(5, 5)
    wait_until(lambda: desk.x.viewable(window) and painted(desk.x, window), 60,
               "the page painted", step=0.004)
    return (time.monotonic() - start) * 1000


def open_from_menu_and_time(desk, item, window):
    """Opens the tray menu, clicks "Open Agent" a moment later, as a quick user does; ms from the
    click until the page is painted."""
    item.open_menu()
    time.sleep(MENU_TO_CLICK)
    start = time.monotonic()
    item.click("Open Agent")
    wait_until(lambda: desk.x.viewable(window) and painted(desk.x, window), 60,
               "the page painted", step=0.004)
    return (time.monotonic() - start) * 1000


def hide_until_released(item, pid):
    item.click("Hide")
    wait_until(lambda: engine_count(pid) == 0, 60, "the release")


def median_line(name, times):
    return (f"{name}: median {statistics.median(times):.0f} ms of {len(times)}"
            f" ({', '.join(f'{t:.0f}' for t in times)})")


def main():
    build = os.path.abspath(sys.argv[1])
    rows = []
    later, at_once, from_menu = [], [], []
    with Desktop(build=build) as desk:
        shell = desk.start_shell(args=["--background"],
                                 extra_env={"NORVANTA_WEBVIEW_RELEASE_DELAY_MS": "2000"})
        item = desk.watcher.wait_for_registration(timeout=90)
        wait_until(harness.agent_health, 90, "the agent")
        window = wait_until(desk.x.main_window, 10, "the main window")
        time.sleep(10)
        rows.append(("in the tray, never opened", *memory(shell.pid)))

        # The first show also loads the web engine module into the shell.
        first = open_and_time(desk, item, window)
        time.sleep(5)
        rows.append(("window shown", *memory(shell.pid)))

        hide_until_released(item, shell.pid)
        time.sleep(5)
        rows.append(("hidden, after the release", *memory(shell.pid)))
        # As a user meets it: the view was released a while ago and the shell has handed back
        # the engine's code pages (3 s after the release).
        for _ in range(ROUNDS):
            later.append(open_and_time(desk, item, window))
            time.sleep(1.5)  # the page reports its state; the next hide may release it
            hide_until_released(item, shell.pid)
            time.sleep(5)
        # From the tray menu, which starts making the page as it opens.
        for _ in range(ROUNDS):
            from_menu.append(open_from_menu_and_time(desk, item, window))
            time.sleep(1.5)
            hide_until_released(item, shell.pid)
            time.sleep(5)
        # Straight after the release, while the old engine processes are still being torn down.
        for _ in range(ROUNDS):
            at_once.append(open_and_time(desk, item, window))
            time.sleep(1.5)
            hide_until_released(item, shell.pid)
    print("Web view as a resource (whole program: shell, engine processes, agent)")
    print(f"{'state':<30} {'USS MiB':>8} {'PSS MiB':>8} {'dirty MiB':>10} {'engine procs':>13}")
    for name, uss, pss, dirty, engines in rows:
        print(f"{name:<30} {uss:>8.1f} {pss:>8.1f} {dirty:>10.1f} {engines:>13}")
    print(f"First Open Agent of a shell started in the tray to the page painted: {first:.0f} ms")
    print(median_line("Open Agent 5 s after a release to the page painted", later))
    print(median_line("Open Agent at once after a release to the page painted", at_once))
    print(median_line(f"Open Agent clicked in the tray menu {MENU_TO_CLICK * 1000:.0f} ms after it"
                      " opened, 5 s after a release, to the page painted", from_menu))
    print(median_line("  the same from the menu's opening",
                      [t + MENU_TO_CLICK * 1000 for t in from_menu]))


if __name__ == "__main__":
    main()
