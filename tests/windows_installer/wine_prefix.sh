# Sourced by the Windows setup and update tests: a Wine prefix of the test's own under $work
# (never ~/.wine), made the way these tests need it, and the helpers they share.
#
#   work=<temporary folder>; . wine_prefix.sh; wine_prefix_init
#
# After wine_prefix_init: WINEPREFIX is $work/prefix with its wineserver kept up; windows have
# no display (Wine's null graphics driver); the user's folder C:\users\José holds a non-ASCII
# letter, so a path that went through a code page would break; the local application data and
# temporary folders lie below it. The programs under test append to NORVANTA_TEST_LOG (C:\ in
# the prefix), which the script reads as $log.

prefix=$work/prefix
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers in the test prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
export LC_ALL=C.UTF-8
# Every shell these tests start: a start failure's dialog closes by itself.
export NORVANTA_DIALOG_TIMEOUT_MS=1

user_dir='C:\users\José'
users_unix="$prefix/drive_c/users"
local_unix="$users_unix/José/AppData/Local"
program_unix="$local_unix/Programs/Norvanta Labels Agent"
program_win="$user_dir\\AppData\\Local\\Programs\\Norvanta Labels Agent"
agent_root_unix="$local_unix/NorvantaAgent"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\it.norvanta.labels.agent'
webview2_key='HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
export NORVANTA_TEST_LOG='C:\norvanta-test.log'
log="$prefix/drive_c/norvanta-test.log"
started=$(date +%s)

# Ends the prefix's processes and removes the work folder; a test's own cleanup calls it last.
wine_prefix_cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
fail() {
    echo "FAIL: $*" >&2
    echo "--- test log:" >&2
    cat "$log" >&2 2>/dev/null || true
    exit 1
}
step() { echo "== $* ($(( $(date +%s) - started )) s)"; }
# A command that ends the test through `set -e` says which one it was; where a script has turned
# `set -e` off to read an exit code itself, a failure is no news.
set -E
trap 'rc=$?; [[ $- == *e* ]] && echo "FAIL: ${BASH_SOURCE[0]##*/} line $LINENO: $BASH_COMMAND (exit $rc)" >&2' ERR

reg_set() {  # <key> <name> <type> <value>
    wine reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null 2>&1
}
reg_has() {  # <key> [<name> <text>]: the key exists (and the value holds the text)
    local out
    out=$(wine reg query "$1" 2>/dev/null | tr -d '\r') || return 1
    # reg writes in the console's code page, so the user's folder is not UTF-8 here: match bytes.
    [ $# -eq 1 ] || LC_ALL=C grep -E "^ +$2 +REG_[A-Z_]+ +.*$3" <<<"$out" >/dev/null
}
wait_for_log() {  # <line pattern> [<seconds>]: the test log gets such a line (bounded wait)
    local tenths=$(( ${2:-30} * 10 ))
    for _ in $(seq 1 "$tenths"); do
        grep -qE "$1" "$log" && return 0
        sleep 0.1
    done
    fail "no log line like '$1'"
}
expect_installed() {  # <version>: exactly the files of $apps/app-<version>, shortcut, uninstall entry
    local app="$apps/app-$1"
    for item in norvanta-labels-agent.exe WebView2Loader.dll backend/norvanta-agent.exe \
                backend/updater.exe backend/version.json; do
        cmp -s "$app/$item" "$program_unix/$item" || fail "$item is not the one of $1"
    done
    [ -f "$program_unix/uninstall.exe" ] || fail "no uninstall.exe"
    for leftover in '~install-new' '~install-old'; do
        [ ! -e "$program_unix/$leftover" ] || fail "$leftover left behind"
    done
    find "$users_unix" -name 'Norvanta Labels Agent.lnk' | grep -q . || fail "no Start-menu shortcut"
    reg_has "$uninstall_key" DisplayVersion "$1" || fail "uninstall entry lacks version $1"
    reg_has "$uninstall_key" DisplayName "Norvanta Labels Agent" || fail "uninstall entry name"
    reg_has "$uninstall_key" InstallLocation 'AppData.Local.Programs.Norvanta Labels Agent' ||
        fail "uninstall entry location"
    reg_has "$uninstall_key" UninstallString 'uninstall.exe' || fail "uninstall command"
    reg_has "$uninstall_key" QuietUninstallString 'uninstall.exe" /S' || fail "quiet uninstall"
}

# The per-machine package's install, as Wine's msiexec makes it.
machine_unix="$prefix/drive_c/Program Files/Norvanta Labels Agent"
machine_win='C:\Program Files\Norvanta Labels Agent'
product_name="Norvanta Labels Agent"
msiexec() {  # <arguments...>: Wine's msiexec, its exit code in $msi_rc
    set +e
    wine msiexec "$@" </dev/null >/dev/null 2>&1
    msi_rc=$?
    set -e
}
# <version> [<program folder>]: exactly the files of that version (of $apps/app-<version>)
# in Program Files.
expect_machine_installed() {
    local app=${2:-$apps/app-$1} item
    for item in norvanta-labels-agent.exe WebView2Loader.dll backend/norvanta-agent.exe \
                backend/updater.exe backend/version.json; do
        cmp -s "$app/$item" "$machine_unix/$item" || fail "$item is not the one of $1"
    done
}
products() {  # how many products of this name are installed
    wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
        tr -d '\r' | grep -cE "DisplayName +REG_SZ +$product_name\$" || true
}

start_shell() {  # <args...>: the installed shell, in the background ($shell_pid), up with its window
    : >"$log"
    wine "$program_win\\norvanta-labels-agent.exe" "$@" &
    shell_pid=$!
    wait_for_log '^ready '
}

# Keeps the prefix's wineserver up between programs. Exit code 2 says that one runs already: a
# process of the prefix that was still starting has started it again, and it serves as well.
keep_wineserver_up() {
    wineserver -p || [ $? -eq 2 ]
}
wine_prefix_init() {
    # A warm server for the whole run.
    keep_wineserver_up
    wineboot --init >/dev/null 2>&1
    mkdir -p "$local_unix" "$users_unix/José/Temp"
    reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
        'Local AppData' REG_EXPAND_SZ "$user_dir\AppData\Local"
    reg_set 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders' \
        'Local AppData' REG_SZ "$user_dir\AppData\Local"
    reg_set 'HKCU\Volatile Environment' LOCALAPPDATA REG_SZ "$user_dir\AppData\Local"
    reg_set 'HKCU\Environment' TEMP REG_EXPAND_SZ "$user_dir\Temp"
    reg_set 'HKCU\Environment' TMP REG_EXPAND_SZ "$user_dir\Temp"
    reg_set 'HKCU\Software\Wine\Drivers' Graphics REG_SZ null
    # The settings above are read when the prefix's processes start: start them again.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    keep_wineserver_up
    : >"$log"
}
