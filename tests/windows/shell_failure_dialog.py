#!/usr/bin/env python3
"""The real shell under Wine, which hosts no WebView2 runtime: started as a user starts it, it
shows the start failure in a dialog titled with the product's name, which names the missing
runtime's setup, and ends with 101 once the dialog is closed.

    shell_failure_dialog.py <norvanta-labels-agent.exe>

Needs WINEPREFIX (the run's prefix, scripts/windows-test.sh) and the run's X server
(NORVANTA_WINE_DISPLAY, or DISPLAY). Found and closed from X with xdotool, as a user would.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TITLE = "Norvanta Labels Agent"
WAIT = 60.0


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, timeout=30)


def dialog_windows():
    found = xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$")
    return [w for w in found.stdout.split()] if found.returncode == 0 else []


def main():
    exe = sys.argv[1]
    if "WINEPREFIX" not in os.environ:
        fail("no WINEPREFIX: run through scripts/windows-test.sh")
    display = os.environ.get("NORVANTA_WINE_DISPLAY") or os.environ.get("DISPLAY")
    if not display:
        fail("no X display for Wine")
    # The dialog closes itself after this long: Wine's X11 driver passes neither a window
    # manager's close request nor a key from xdotool on to a task dialog reliably.
    env = dict(os.environ, DISPLAY=display, NORVANTA_DIALOG_TIMEOUT_MS="8000")
    os.environ["DISPLAY"] = display
    work = Path(tempfile.mkdtemp(prefix="norvanta-dialog-"))
    with open(work / "shell.out", "w") as out:
        # Output through a file: a console host Wine leaves behind would hold a pipe open.
        process = subprocess.Popen(["wine", exe], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + WAIT
        windows = []
        while not windows:
            if process.poll() is not None:
                fail(f"the shell ended with {process.returncode} before any dialog: "
                     f"{(work / 'shell.out').read_text(errors='replace')}")
            if time.monotonic() > deadline:
                fail(f"no window titled {TITLE!r} within {WAIT}s")
            time.sleep(0.5)
            windows = dialog_windows()
        print(f"note: the dialog is X window {windows[0]}", flush=True)
        time.sleep(1)
        if process.poll() is not None:
            fail("the shell ended while its dialog was to wait for the user")

        try:
            code = process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            fail("the shell did not end once its dialog had closed")
        output = (work / "shell.out").read_text(errors="replace")
        if code != 101:
            fail(f"exit code {code}, expected 101: {output}")
        if "WebView2 runtime is not installed" not in output:
            fail(f"the reason is not on the error output: {output}")
        print("PASS: the missing runtime's dialog was shown and closing it ended with 101")
    finally:
        if process.poll() is None:
            process.kill()


if __name__ == "__main__":
    main()
