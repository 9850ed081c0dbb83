#!/bin/sh
# The Debian package starts the program in the tray at sign-in: a build configured for it
# installs the system-wide autostart entry, which starts the installed program with
# --background. A .run build installs none; its installer writes the user's own entry.
# The deb build also installs what its root update script needs: the polkit action that names the
# script, and the release key beside it, made from the build's NORVANTA_UPDATER_PUBKEY.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configure() {  # <bundle type> [cmake arguments]
    type=$1
    shift
    cmake -S "$root" -B "$work/$type" -DNORVANTA_BUNDLE_TYPE="$type" -DCMAKE_INSTALL_PREFIX=/usr \
        "$@" >"$work/$type.log" 2>&1 ||
        fail "configuring a $type build: $(tail -n 20 "$work/$type.log")"
}

minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
configure deb -DNORVANTA_UPDATER_PUBKEY="$(base64 -w 0 "$work/release.pub")"
rules=$work/deb/packaging/cmake_install.cmake
grep -q 'DESTINATION "${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions".*/it\.norvanta\.labels\.agent\.install-update\.policy"' \
    "$rules" || fail "the deb build installs no polkit action: $(cat "$rules")"
grep -q 'DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/norvanta-labels-agent".*PERMISSIONS OWNER_READ GROUP_READ WORLD_READ.*/release\.pub"' \
    "$rules" || fail "the deb build installs no read-only release key: $(cat "$rules")"
cmp -s "$work/release.pub" "$work/deb/packaging/release.pub" || fail "the release key differs"
# The web views live in a module that the program loads from its own folder.
grep -q 'DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/norvanta-labels-agent".*/norvanta-web-engine\.so"' \
    "$work/deb/src/shell/cmake_install.cmake" ||
    fail "the deb build does not install the web engine module beside the program"
grep -q 'CPACK_DEBIAN_PACKAGE_DEPENDS "minisign"' "$work/deb/CPackConfig.cmake" ||
    fail "the package does not depend on minisign"
/usr/bin/python3 - "$work/deb/packaging/it.norvanta.labels.agent.install-update.policy" <<'PY' ||
import sys
import xml.etree.ElementTree as ET
action = ET.parse(sys.argv[1]).getroot().find("action")
assert action.get("id") == "it.norvanta.labels.agent.install-update", action.get("id")
assert action.findtext("message") == "Install an update of Norvanta Labels Agent"
defaults = action.find("defaults")
for kind in ("allow_any", "allow_inactive", "allow_active"):
    assert defaults.findtext(kind) == "auth_admin", kind
paths = [a.text for a in action.findall("annotate")
         if a.get("key") == "org.freedesktop.policykit.exec.path"]
assert paths == ["/usr/lib/norvanta-labels-agent/install-deb-update"], paths
PY
    fail "the polkit action is not the one the script needs"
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
if grep -q 'polkit-1\|install-deb-update\|release\.pub' "$work/run/packaging/cmake_install.cmake"; then
    fail "a .run build installs the root update script or its action"
fi
echo "PASS"
