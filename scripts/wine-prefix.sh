# Sourced: prepares one Wine prefix for a run of Windows programs (never the user's own ~/.wine)
# and removes it when the sourcing script exits. After sourcing, WINEPREFIX names the prefix, its
# wineserver is up for the whole run, and the user's local application data and temporary
# folders lie under C:\users\José.
#
# The user folder holds a non-ASCII letter: every install root the programs make lies under it,
# so any path that went through a narrow (code page) call would lose the letter and fail.
wine_prefix_start=$(date +%s)
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-wine-XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko installer prompts in a test prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
wine_prefix_cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap wine_prefix_cleanup EXIT
# One server for the whole run, started before anything else in the prefix (a server already
# running refuses -p): a cold Wine start costs seconds, a warm one little.
wineserver -p
wineboot --init >/dev/null 2>&1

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
