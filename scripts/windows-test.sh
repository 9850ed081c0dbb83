#!/usr/bin/env bash
# Runs the Windows tests under Wine: cross-builds them, prepares one Wine prefix for this run
# (never the user's own ~/.wine), keeps its wineserver up for the whole run, and removes the
# prefix afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
#   windows-test.sh [build-dir] [--no-build] [ctest arguments...]
#   (--no-build: test what is already built; e.g. `-R win32_` runs only the window tests)
build=${1:-build-windows}
shift || true
if [[ "${1:-}" == "--no-build" ]]; then
    shift
else
    scripts/windows-build.sh "$build"
fi

start=$(date +%s)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-wine-XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko installer prompts in a test prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
xvfb_pid=""
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$prefix" "$prefix.display"
}
trap cleanup EXIT
# An X server of the run's own: Wine's X11 driver creates no window at all without a display
# (CreateWindowEx then fails and sets no error code), and the window tests click Wine's tray from
# X. No window manager: nothing moves or focuses a window but the programs and the tests. The
# prefix's desktop (explorer, with its tray) starts on it; of the tests only those that ask for it
# (norvanta_add_test DISPLAY, through scripts/wine-run.sh) get it: a program with Wine's X11
# driver loaded runs the agent's timing tests measurably slower (a loopback answer trickled in
# 2 ms steps then overran the probe's 1 s limit).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$prefix.display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
    [[ -s "$prefix.display" ]] && break
    sleep 0.1
done
[[ -s "$prefix.display" ]] || { echo "windows-test.sh: Xvfb did not start" >&2; exit 1; }
export NORVANTA_WINE_DISPLAY=":$(head -n 1 "$prefix.display")"
unset DISPLAY XAUTHORITY
# One server for every test of the run, started before anything else in the prefix (a server
# already running refuses -p): a cold Wine start costs seconds, a warm one little.
wineserver -p
DISPLAY=$NORVANTA_WINE_DISPLAY wineboot --init >/dev/null 2>&1

# The run's user folder holds a non-ASCII letter: the local application data folder and the
# temporary folder (where every test makes its install roots) lie under C:\users\José, so
# any path that went through a narrow (code page) call would lose the letter and fail.
export LC_ALL=C.UTF-8
user_dir='C:\users\José'
mkdir -p "$prefix/drive_c/users/José/AppData/Local" "$prefix/drive_c/users/José/Temp"
reg_set() {  # reg_set <key> <name> <type> <value>
    wine reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1
}
reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
    'Local AppData' REG_EXPAND_SZ "$user_dir\AppData\Local"
reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders' \
    'Local AppData' REG_SZ "$user_dir\AppData\Local"
reg_set 'HKCU\Volatile Environment' LOCALAPPDATA REG_SZ "$user_dir\AppData\Local"
reg_set 'HKCU\Environment' TEMP REG_EXPAND_SZ "$user_dir\Temp"
reg_set 'HKCU\Environment' TMP REG_EXPAND_SZ "$user_dir\Temp"
echo "== wine prefix ready in $(( $(date +%s) - start )) s"

start=$(date +%s)
ctest --test-dir "$build" -j "${NORVANTA_JOBS:-$(nproc)}" --output-on-failure --timeout 600 "$@"
echo "== windows tests under wine took $(( $(date +%s) - start )) s"
