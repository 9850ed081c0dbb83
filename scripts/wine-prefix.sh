# Sourced: prepares one Wine prefix for a run of Windows programs (never the user's own ~/.wine)
# and removes it when the sourcing script exits. After sourcing, WINEPREFIX names the prefix, its
# wineserver is up for the whole run, and the user's local application data and temporary
# folders lie under C:\users\José.
#
# With wine_prefix_display=1 set before sourcing, the run also gets an X server of its own, named
# by NORVANTA_WINE_DISPLAY (DISPLAY itself is unset): Wine's X11 driver creates no window at all
# without a display (CreateWindowEx then fails and sets no error code), and the window tests click
# Wine's tray from X. No window manager: nothing moves or focuses a window but the programs and
# the tests. The prefix's desktop (explorer, with its tray) starts on it; of the tests only those
# that ask for it (norvanta_add_test DISPLAY, through scripts/wine-run.sh) get it: a program with
# Wine's X11 driver loaded runs the agent's timing tests measurably slower (a loopback answer
# trickled in 2 ms steps then overran the probe's 1 s limit).
#
# The user folder holds a non-ASCII letter: every install root the programs make lies under it,
# so any path that went through a narrow (code page) call would lose the letter and fail.
wine_prefix_start=$(date +%s)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko installer prompts in a test prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
wine_prefix_xvfb=""
wine_prefix_cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    if [[ -n "$wine_prefix_xvfb" ]]; then kill "$wine_prefix_xvfb" 2>/dev/null || true; fi
    rm -rf "$WINEPREFIX" "$WINEPREFIX.display"
}
trap wine_prefix_cleanup EXIT
unset DISPLAY XAUTHORITY
if [[ "${wine_prefix_display:-}" == 1 ]]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WINEPREFIX.display" >/dev/null 2>&1 &
    wine_prefix_xvfb=$!
    for _ in $(seq 1 100); do
        [[ -s "$WINEPREFIX.display" ]] && break
        sleep 0.1
    done
    [[ -s "$WINEPREFIX.display" ]] || { echo "wine-prefix.sh: Xvfb did not start" >&2; exit 1; }
    export NORVANTA_WINE_DISPLAY=":$(head -n 1 "$WINEPREFIX.display")"
fi
# One server for the whole run, started before anything else in the prefix (a server already
# running refuses -p): a cold Wine start costs seconds, a warm one little.
wineserver -p >/dev/null 2>&1
DISPLAY=${NORVANTA_WINE_DISPLAY:-} wineboot --init >/dev/null 2>&1

export LC_ALL=C.UTF-8
wine_user_dir='C:\users\José'
mkdir -p "$WINEPREFIX/drive_c/users/José/AppData/Local" "$WINEPREFIX/drive_c/users/José/Temp"
wine_reg_set() {  # wine_reg_set <key> <name> <type> <value>
    wine reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1
}
wine_reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
    'Local AppData' REG_EXPAND_SZ "$wine_user_dir\AppData\Local"
wine_reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders' \
    'Local AppData' REG_SZ "$wine_user_dir\AppData\Local"
wine_reg_set 'HKCU\Volatile Environment' LOCALAPPDATA REG_SZ "$wine_user_dir\AppData\Local"
wine_reg_set 'HKCU\Environment' TEMP REG_EXPAND_SZ "$wine_user_dir\Temp"
wine_reg_set 'HKCU\Environment' TMP REG_EXPAND_SZ "$wine_user_dir\Temp"
echo "== wine prefix ready in $(( $(date +%s) - wine_prefix_start )) s"
