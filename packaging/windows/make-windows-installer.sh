#!/bin/sh
# Makes the per-user Windows setup with NSIS (makensis, target amd64-unicode).
#
#   make-windows-installer.sh <app-dir> <version> <output-setup.exe>
#
# <app-dir> holds the Windows program as it runs: norvanta-labels-agent.exe, WebView2Loader.dll
# and backend\ with norvanta-agent.exe, updater.exe and version.json. When
# NORVANTA_WEBVIEW2_BOOTSTRAPPER names Microsoft's WebView2 bootstrapper, the setup carries it and
# runs it when the runtime is missing; without it the setup says that the runtime is needed.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 <app-dir> <version> <output-setup.exe>" >&2; exit 2; }
app_dir=$1
version=$2
output=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

command -v makensis >/dev/null 2>&1 || { echo "makensis is missing (Debian package nsis)" >&2; exit 1; }
missing=""
for item in norvanta-labels-agent.exe WebView2Loader.dll backend/norvanta-agent.exe \
            backend/updater.exe backend/version.json; do
    [ -f "$app_dir/$item" ] || missing="$missing $item"
done
if [ -n "$missing" ]; then
    echo "$app_dir lacks the Windows program files:$missing" >&2
    exit 1
fi
# The setup replaces and removes exactly the items it knows; anything else would be left behind.
for entry in "$app_dir"/* "$app_dir"/.[!.]*; do
    [ -e "$entry" ] || continue
    case $(basename "$entry") in
        norvanta-labels-agent.exe|WebView2Loader.dll|backend) ;;
        *) echo "$app_dir holds $(basename "$entry"), which the setup does not know" >&2; exit 1 ;;
    esac
done

# The version resource takes four numbers: 2.5.0-rc.1 gives 2.5.0.0.
numeric=$(printf '%s' "$version" | sed -n 's/^\([0-9]\{1,5\}\)\.\([0-9]\{1,5\}\)\.\([0-9]\{1,5\}\).*/\1.\2.\3.0/p')
[ -n "$numeric" ] || { echo "version '$version' is not major.minor.patch" >&2; exit 1; }

set -- -V2 -WX -NOCD \
    "-DAPP_DIR=$(cd "$app_dir" && pwd)" "-DVERSION=$version" "-DNUMERIC_VERSION=$numeric" \
    "-DOUTFILE=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")" \
    "-DSHARED_HEADER=$root/src/config/windows_integration.h"
if [ -n "${NORVANTA_WEBVIEW2_BOOTSTRAPPER:-}" ]; then
    [ -f "$NORVANTA_WEBVIEW2_BOOTSTRAPPER" ] || {
        echo "NORVANTA_WEBVIEW2_BOOTSTRAPPER: no file at $NORVANTA_WEBVIEW2_BOOTSTRAPPER" >&2; exit 1; }
    set -- "$@" "-DWEBVIEW2_BOOTSTRAPPER=$NORVANTA_WEBVIEW2_BOOTSTRAPPER"
fi
mkdir -p "$(dirname "$output")"
makensis "$@" "$here/installer.nsi"
