#!/bin/sh
# The per-user installer's desktop entries start the installed program wherever it lies: each
# entry it writes is launched through GLib's own desktop-entry launcher (GDesktopAppInfo), for
# install folders with a blank, a non-ASCII letter, the characters the Exec quoting reserves, a
# per cent sign and what reads as a field code, and a line break. The program that starts must
# be the installed one, with the entry's own arguments and nothing else.
#
#   run_installer_exec_test.sh <packaging/run/install.sh>
set -eu
installer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-run-exec-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The installed program notes where it runs from and what it was given, one argument a line.
payload=$work/payload
mkdir -p "$payload/app"
cat >"$payload/app/norvanta-labels-agent" <<'PROGRAM'
#!/bin/sh
{ printf 'program: %s\n' "$0"; for arg in "$@"; do printf 'arg: %s\n' "$arg"; done; echo end; } \
    >>"$NORVANTA_EXEC_RECORD"
PROGRAM
chmod 755 "$payload/app/norvanta-labels-agent"
launch() {  # <entry file>: launches it as the desktop does, and waits for the program's record
    /usr/bin/python3 - "$1" <<'PY'
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
try:
    info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
except TypeError:
    info = None
if info is None:
    sys.exit("GLib does not take the entry, or cannot find its program: "
             + open(sys.argv[1], encoding="utf-8").read())
if not info.launch([], None):
    sys.exit("the entry did not launch")
PY
    n=0
    until grep -qx end "$NORVANTA_EXEC_RECORD" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -lt 300 ] || fail "nothing started from $1"
        sleep 0.1
    done
}
newline='
'
for folder in "with blank" "José" 'a$HOME' 'a"b' 'a\b' 'a\\$b' '100%' '100%u' '%%f' 'a`id`' \
              "two${newline}lines" "a'b"; do
    case_dir=$(mktemp -d "$work/case-XXXXXX")
    printf '%s\n' "case: $folder" >&2
    data_home=$case_dir/$folder
    export HOME="$case_dir/home" XDG_DATA_HOME="$data_home" XDG_CONFIG_HOME="$case_dir/config"
    mkdir -p "$HOME"
    # A passive install starts the program itself; that start is not under test here.
    (cd "$payload" && NORVANTA_EXEC_RECORD=/dev/null sh "$installer" --passive >/dev/null) ||
        fail "install into '$folder'"
    export NORVANTA_EXEC_RECORD="$case_dir/record"
    program=$data_home/norvanta-label-agent-desktop/norvanta-labels-agent
    for entry in "$XDG_CONFIG_HOME/autostart/it.norvanta.labels.agent.desktop:--background" \
                 "$data_home/applications/it.norvanta.labels.agent.desktop:"; do
        file=${entry%:*}
        arg=${entry##*:}
        rm -f "$NORVANTA_EXEC_RECORD"
        launch "$file" || fail "'$folder': $file did not launch"
        expected="program: $program"
        [ -z "$arg" ] || expected="$expected${newline}arg: $arg"
        expected="$expected${newline}end"
        [ "$(cat "$NORVANTA_EXEC_RECORD")" = "$expected" ] ||
            fail "'$folder': $file started: $(cat "$NORVANTA_EXEC_RECORD"); entry: $(grep ^Exec= "$file")"
    done
done
echo "PASS"
