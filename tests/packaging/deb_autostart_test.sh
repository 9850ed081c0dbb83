#!/bin/sh
# The Debian package starts the program in the tray at sign-in: a build configured for it
# installs the system-wide autostart entry, which starts the installed program with
# --background. A .run build installs none; its installer writes the user's own entry.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configure() {  # <bundle type>
    cmake -S "$root" -B "$work/$1" -DNORVANTA_BUNDLE_TYPE="$1" -DCMAKE_INSTALL_PREFIX=/usr \
        >"$work/$1.log" 2>&1 || fail "configuring a $1 build: $(tail -n 20 "$work/$1.log")"
}

configure deb
grep -q 'DESTINATION "/etc/xdg/autostart".*/autostart/it\.norvanta\.labels\.agent\.desktop"' \
    "$work/deb/src/config/cmake_install.cmake" || fail "the deb build installs no autostart entry"
entry=$work/deb/src/config/autostart/it.norvanta.labels.agent.desktop
for line in '[Desktop Entry]' 'Type=Application' 'Name=Norvanta Labels Agent' \
    'Exec=/usr/lib/norvanta-labels-agent/norvanta-labels-agent --background'; do
    grep -qxF "$line" "$entry" || fail "the autostart entry lacks '$line': $(cat "$entry")"
done

configure run
if grep -q '/etc/xdg/autostart' "$work/run/src/config/cmake_install.cmake"; then
    fail "a .run build installs the system-wide autostart entry"
fi
echo "PASS"
