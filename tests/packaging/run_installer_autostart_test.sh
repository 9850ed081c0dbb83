#!/usr/bin/env bash
# The per-user .run installer's start at sign-in, run from a payload of stand-ins in a throw-away
# home: a first install writes the autostart entry (in the tray, "--background"); an install over
# the program (an update) leaves the entry as the user left it, turned off or removed;
# --no-autostart leaves it out; --uninstall removes it with the program.
#
#   run_installer_autostart_test.sh <packaging/run/install.sh>
set -euo pipefail
installer=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-run-autostart-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

payload=$work/payload
mkdir -p "$payload/app"
printf '#!/bin/sh\nexit 0\n' >"$payload/app/norvanta-labels-agent"
chmod 755 "$payload/app/norvanta-labels-agent"

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME"
entry=$XDG_CONFIG_HOME/autostart/it.norvanta.labels.agent.desktop
app_dir=$XDG_DATA_HOME/norvanta-label-agent-desktop
install() { (cd "$payload" && sh "$installer" --passive "$@" >/dev/null); }

install
[ -f "$entry" ] || fail "no autostart entry after a first install"
grep -qx "Exec=\"$app_dir/norvanta-labels-agent\" --background" "$entry" ||
    fail "autostart entry: $(cat "$entry")"
grep -qx 'Type=Application' "$entry" || fail "autostart entry without its type"

# The user turns it off in the desktop's startup settings; an update leaves that as it is.
echo 'Hidden=true' >>"$entry"
cp "$entry" "$work/turned-off"
install
cmp -s "$entry" "$work/turned-off" || fail "an update changed the turned-off entry"
rm "$entry"
install
[ ! -e "$entry" ] || fail "an update brought back the removed entry"

install --uninstall
[ ! -e "$app_dir" ] || fail "the program stayed after --uninstall"
[ ! -e "$XDG_DATA_HOME/applications/it.norvanta.labels.agent.desktop" ] ||
    fail "the launcher entry stayed after --uninstall"

install
[ -f "$entry" ] || fail "no autostart entry after a new first install"
install --uninstall
[ ! -e "$entry" ] || fail "the autostart entry stayed after --uninstall"

install --no-autostart
[ ! -e "$entry" ] || fail "--no-autostart wrote the autostart entry"
echo "all passed"
