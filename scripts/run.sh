#!/usr/bin/env bash
# Starts the shell from the build tree with the bundled reference agent.
#
# On a machine without a display it brings its own: Xvfb on a free display with the openbox
# window manager, and it saves a screenshot once the page has loaded. Without a session bus it
# runs itself inside dbus-run-session, so that the tray item has a bus. Ctrl+C quits the shell
# the way the tray's "Quit" does: the agent it started is stopped first.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
shell="$build/norvanta-labels-agent"
if [[ ! -x "$shell" ]]; then
    echo "run: $shell is not built (run 'make build')" >&2
    exit 1
fi

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    exec dbus-run-session -- "$0" "$build"
fi

xvfb_pid=""
wm_pid=""
shell_pid=""
display_file=""

stop() {
    if [[ -n "$shell_pid" ]] && kill -0 "$shell_pid" 2>/dev/null; then
        kill -TERM "$shell_pid" 2>/dev/null || true
        wait "$shell_pid" 2>/dev/null || true
    fi
    [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    [[ -n "$display_file" ]] && rm -f "$display_file"
}
trap stop EXIT
trap 'exit 130' INT TERM

headless=0
if [[ -z "${DISPLAY:-}" ]]; then
    headless=1
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        [[ -s "$display_file" ]] && break
        sleep 0.1
    done
    if [[ ! -s "$display_file" ]]; then
        echo "run: Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
    openbox >/dev/null 2>&1 &
    wm_pid=$!
    echo "run: no display found; started Xvfb on $DISPLAY with openbox"
fi

"$shell" &
shell_pid=$!

agent_healthy() {
    python3 - <<'PY' 2>/dev/null
import sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:49210/health", timeout=0.5) as r:
        sys.exit(0 if r.status == 200 else 1)
except Exception:
    sys.exit(1)
PY
}

if [[ "$headless" == 1 ]]; then
    for _ in $(seq 1 120); do
        agent_healthy && break
        kill -0 "$shell_pid" 2>/dev/null || break
        sleep 0.5
    done
    # Give the page time to render and read the agent's state.
    sleep 4
    if kill -0 "$shell_pid" 2>/dev/null; then
        shot="$build/screenshot-main-window.png"
        if import -window root "$shot" 2>/dev/null; then
            echo "run: screenshot of the window: $shot"
        fi
        echo "run: the shell is running on the virtual display $DISPLAY; press Ctrl+C to quit"
    fi
fi

status=0
wait "$shell_pid" || status=$?
shell_pid=""
exit "$status"
