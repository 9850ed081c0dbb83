#!/bin/sh
# Makes the per-user self-extracting installer (bundle type "run") with makeself.
#
#   make-run-installer.sh <app-dir> <icon.png or ""> <version> <output.run>
#
# <app-dir> holds the program norvanta-labels-agent and its agent bundle backend/, as the
# program runs them side by side.
set -eu
[ $# -eq 4 ] || { echo "usage: $0 <app-dir> <icon.png|\"\"> <version> <output.run>" >&2; exit 2; }
app_dir=$1
icon=$2
version=$3
output=$4
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$app_dir/norvanta-labels-agent" ] || { echo "$app_dir/norvanta-labels-agent is missing" >&2; exit 1; }
payload=$(mktemp -d)
trap 'rm -rf "$payload"' EXIT
mkdir "$payload/app"
cp -R "$app_dir/." "$payload/app/"
if [ -n "$icon" ]; then cp "$icon" "$payload/it.norvanta.labels.agent.png"; fi
cp "$here/run/install.sh" "$payload/install.sh"
chmod 755 "$payload/install.sh"
mkdir -p "$(dirname "$output")"
# --nox11: never look for a terminal emulator; the updater starts it with no terminal at all.
makeself --nox11 --sha256 --quiet "$payload" "$output" "Norvanta Labels Agent $version" ./install.sh
