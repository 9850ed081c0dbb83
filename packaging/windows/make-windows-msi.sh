#!/bin/sh
# Makes the per-machine Windows package (MSI) with wixl, then sets with msibuild what wixl cannot
# write: the conditions and the secure properties (both tools: Debian's msitools and wixl).
#
#   make-windows-msi.sh <app-dir> <version> <output.msi>
#
# <app-dir> holds the Windows program as it runs, as for the setup: norvanta-labels-agent.exe,
# WebView2Loader.dll and backend\ with norvanta-agent.exe, updater.exe and version.json. The
# package installs them into %ProgramFiles%\Norvanta Labels Agent for every user of the computer.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 <app-dir> <version> <output.msi>" >&2; exit 2; }
app_dir=$1
version=$2
output=$3
here=$(cd "$(dirname "$0")" && pwd)

for tool in wixl wixl-heat msibuild; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "$tool is missing (Debian packages wixl and msitools)" >&2; exit 1; }
done
missing=""
for item in norvanta-labels-agent.exe WebView2Loader.dll backend/norvanta-agent.exe \
            backend/updater.exe backend/version.json; do
    [ -f "$app_dir/$item" ] || missing="$missing $item"
done
if [ -n "$missing" ]; then
    echo "$app_dir lacks the Windows program files:$missing" >&2
    exit 1
fi
# The package removes exactly what it installed; anything it does not know would be left behind
# by an uninstall, or be missing from the install without anyone noticing.
for entry in "$app_dir"/* "$app_dir"/.[!.]*; do
    [ -e "$entry" ] || continue
    case $(basename "$entry") in
        norvanta-labels-agent.exe|WebView2Loader.dll|backend) ;;
        *) echo "$app_dir holds $(basename "$entry"), which the package does not know" >&2; exit 1 ;;
    esac
done

# An MSI product version has three numbers, each major below 256 and minor below 256:
# 2.5.0-rc.1 gives 2.5.0.
numeric=$(printf '%s' "$version" | sed -n 's/^\([0-9]\{1,3\}\)\.\([0-9]\{1,3\}\)\.\([0-9]\{1,5\}\).*/\1.\2.\3/p')
[ -n "$numeric" ] || { echo "version '$version' is not major.minor.patch" >&2; exit 1; }
major=${numeric%%.*}
minor=$(printf '%s' "$numeric" | cut -d. -f2)
patch=${numeric##*.}
if [ "$major" -gt 255 ] || [ "$minor" -gt 255 ] || [ "$patch" -gt 65535 ]; then
    echo "version '$version' does not fit an MSI product version (255.255.65535)" >&2
    exit 1
fi

app_abs=$(cd "$app_dir" && pwd)
out_abs="$(mkdir -p "$(dirname "$output")" && cd "$(dirname "$output")" && pwd)/$(basename "$output")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# backend\ as it is, file by file.
# wixl takes the sources relative to the folder it runs in.
find "$app_abs/backend" -type f | LC_ALL=C sort |
    wixl-heat -p "$app_abs/" --directory-ref INSTALLFOLDER --component-group Backend \
        --var var.AppDir --win64 >"$work/backend.wxs"

rm -f "$out_abs" "$work/package.msi"
(cd "$app_abs" && wixl -a x64 -D AppDir=. -D "Version=$version" -D "NumericVersion=$numeric" \
    -D Win64=yes -o "$work/package.msi" "$here/installer.wxs" "$work/backend.wxs")

# A silent install by a deployment tool (as SYSTEM) starts nothing: only an install with a user
# interface, asked by the updater, starts the shell afterwards. The properties a user's command
# line sets reach the server side of a per-machine install only when they are listed as secure.
msibuild "$work/package.msi" -q "UPDATE \`Component\` SET \`Condition\` = 'NOT NOAUTOSTART' WHERE \`Component\` = 'RunAtSignIn'"
msibuild "$work/package.msi" -q "UPDATE \`InstallExecuteSequence\` SET \`Condition\` = 'AUTOLAUNCHAPP AND NOT REMOVE AND UILevel > 2' WHERE \`Action\` = 'LaunchApplication'"
msibuild "$work/package.msi" -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
printf 'Condition\tDescription\ns255\tl255\nLaunchCondition\tCondition\n%s\t%s\n' \
    'NOT WIX_DOWNGRADE_DETECTED' 'A newer version of [ProductName] is already installed.' \
    >"$work/LaunchCondition.idt"
msibuild "$work/package.msi" -i "$work/LaunchCondition.idt"
secure=$(msiinfo export "$work/package.msi" Property | sed -n 's/^SecureCustomProperties\t//p' | tr -d '\r')
secure="${secure:+$secure;}NOAUTOSTART;AUTOLAUNCHAPP;LAUNCHAPPARGS"
msibuild "$work/package.msi" -q "DELETE FROM \`Property\` WHERE \`Property\` = 'SecureCustomProperties'"
msibuild "$work/package.msi" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('SecureCustomProperties', '$secure')"

mv "$work/package.msi" "$out_abs"
echo "Windows package: $out_abs"
