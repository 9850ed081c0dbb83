#!/usr/bin/env bash
# Builds the installers of the desktop program, each from a build of its own bundle type
# (the program records how it was delivered, and updates itself with the same kind):
#
#   <build>/packages/norvanta-label-agent-desktop_<version>_amd64.deb        bundle type "deb"
#   <build>/packages/norvanta-label-agent-desktop-<version>-linux-x86_64.run bundle type "run"
#   <build>/packages/norvanta-label-agent-desktop-<version>-windows-x86_64-setup.exe  (NSIS)
#   <build>/packages/norvanta-labels-agent-<version>-windows-x86_64.msi      installer kind "msi"
#
# Usage: scripts/package.sh [build-dir]. The build directory's deployment settings (updater
# endpoint, public key, extra CA, versions) are carried over to the per-kind builds
# <build>-run and <build>-deb when its own bundle type does not match.
#
# The Windows setup packs the cross build's program files, taken from NORVANTA_WINDOWS_BUILD
# (default: build-windows beside the sources; `make package` passes build-windows-release):
# norvanta-labels-agent.exe, WebView2Loader.dll and backend\. When they are not all there the
# setup is not made, and the script says so. The per-machine MSI packs the same files, but its
# shell is built once more with installer kind "msi" (in <windows build>-msi, from the same
# settings), so that it updates itself with MSI packages; it needs wixl and msibuild (Debian:
# wixl, msitools).
set -euo pipefail

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
GENERATOR=()
command -v ninja >/dev/null 2>&1 && GENERATOR=(-G Ninja)

[ -f "$BUILD/CMakeCache.txt" ] || { echo "$BUILD is not a configured build directory" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)

cache_value() {  # <build> <name>
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" | head -n 1
}

is_on() {  # <CMake boolean>
    case "${1^^}" in 1 | ON | YES | TRUE | Y) return 0 ;; *) return 1 ;; esac
}

# Packages are never made from a test build (WebKit automation), nor from a development build
# whose page comes from the development server on 127.0.0.1:1420: whoever binds that port would
# serve the page, and with it own the bridge to the shell's commands.
refuse_unshippable() {  # <build>
    if is_on "$(cache_value "$1" NORVANTA_AUTOMATION)"; then
        echo "$1 allows WebKit automation; packages are never made from a test build" >&2
        exit 1
    fi
    if is_on "$(cache_value "$1" NORVANTA_TEST_PORT_OWNER)"; then
        echo "$1 takes the agent port's owner from the environment; packages are never made" \
            "from a test build" >&2
        exit 1
    fi
    if is_on "$(cache_value "$1" NORVANTA_DEV_SERVER)"; then
        echo "$1 loads its page from the development server on 127.0.0.1:1420; packages are" \
            "never made from a development build" >&2
        exit 1
    fi
}
refuse_unshippable "$BUILD"
win_build=${NORVANTA_WINDOWS_BUILD:-$ROOT/build-windows}
[ ! -f "$win_build/CMakeCache.txt" ] || refuse_unshippable "$win_build"
VERSION=$(cache_value "$BUILD" NORVANTA_APP_VERSION)
if [ -z "$(cache_value "$BUILD" NORVANTA_UPDATER_PUBKEY)" ]; then
    echo "warning: $BUILD has no NORVANTA_UPDATER_PUBKEY; its packages cannot verify updates" >&2
fi
if [ -z "$(cache_value "$BUILD" NORVANTA_UPDATER_ENDPOINT)" ]; then
    echo "warning: $BUILD has no NORVANTA_UPDATER_ENDPOINT; its packages offer no updates" >&2
fi

# The build of one bundle type: the given build when it has that type, else a sibling build
# configured with the same deployment settings.
build_for() {  # <type> -> prints the build directory
    local type=$1 dir
    if [ "$(cache_value "$BUILD" NORVANTA_BUNDLE_TYPE)" = "$type" ] &&
       { [ "$type" != deb ] ||
         { [ "$(cache_value "$BUILD" NORVANTA_INSTALL_APP_DIR)" = lib/norvanta-label-agent-desktop ] &&
           [ "$(cache_value "$BUILD" CMAKE_INSTALL_PREFIX)" = /usr ]; }; }; then
        dir=$BUILD
    else
        dir=$BUILD-$type
        local settings=()
        for name in NORVANTA_UPDATER_ENDPOINT NORVANTA_UPDATER_PUBKEY NORVANTA_UPDATER_CA_FILE \
                    NORVANTA_UPDATER_INSTALL_MODE NORVANTA_APP_VERSION NORVANTA_AGENT_VERSION CMAKE_BUILD_TYPE; do
            settings+=("-D$name=$(cache_value "$BUILD" "$name")")
        done
        cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" "${settings[@]}" \
            -DNORVANTA_BUNDLE_TYPE="$type" -DNORVANTA_AUTOMATION=OFF -DNORVANTA_DEV_SERVER=OFF \
            -DNORVANTA_BUILD_TESTS=OFF \
            -DNORVANTA_INSTALL_APP_DIR=lib/norvanta-label-agent-desktop \
            -DCMAKE_INSTALL_PREFIX=/usr >&2
    fi
    cmake --build "$dir" >&2
    echo "$dir"
}

OUT=$BUILD/packages
mkdir -p "$OUT"

# The Debian package.
deb_build=$(build_for deb)
(cd "$deb_build" && cpack -G DEB -B "$OUT" >&2)
rm -rf "$OUT/_CPack_Packages"

# The per-user installer.
run_build=$(build_for run)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$run_build" --prefix /usr --strip >/dev/null
app_dir="$stage/root/usr/$(cache_value "$run_build" NORVANTA_INSTALL_APP_DIR)"
icon=$(find "$stage/root/usr/share/icons" -name 'it.norvanta.labels.agent.png' 2>/dev/null | sort | tail -n 1)
"$ROOT/packaging/make-run-installer.sh" "$app_dir" "${icon:-}" "$VERSION" \
    "$OUT/norvanta-label-agent-desktop-$VERSION-linux-x86_64.run"

# The Windows setup.
win_setup="$OUT/norvanta-label-agent-desktop-$VERSION-windows-x86_64-setup.exe"
rm -f "$win_setup"
win_missing=""
for item in norvanta-labels-agent.exe WebView2Loader.dll backend/norvanta-agent.exe \
            backend/updater.exe backend/version.json; do
    [ -f "$win_build/$item" ] || win_missing="$win_missing $item"
done
if [ -n "$win_missing" ]; then
    echo "NOTE: no Windows setup made: $win_build lacks the Windows program files:$win_missing" >&2
    echo "      (cross-build the Windows program first, or set NORVANTA_WINDOWS_BUILD)" >&2
else
    if [ -f "$win_build/CMakeCache.txt" ]; then
        # One release carries one version, verified with one key on every platform.
        for name in NORVANTA_APP_VERSION NORVANTA_UPDATER_PUBKEY NORVANTA_UPDATER_ENDPOINT; do
            if [ "$(cache_value "$win_build" "$name")" != "$(cache_value "$BUILD" "$name")" ]; then
                echo "$win_build has another $name than $BUILD; configure both alike" >&2
                exit 1
            fi
        done
    fi
    win_stage="$stage/windows"
    mkdir -p "$win_stage"
    cp "$win_build/norvanta-labels-agent.exe" "$win_build/WebView2Loader.dll" "$win_stage/"
    cp -R "$win_build/backend" "$win_stage/backend"
    "$ROOT/packaging/windows/make-windows-installer.sh" "$win_stage" "$VERSION" "$win_setup"

    # The per-machine package: the same files with the shell of installer kind "msi".
    win_msi="$OUT/norvanta-labels-agent-$VERSION-windows-x86_64.msi"
    rm -f "$win_msi"
    if [ ! -f "$win_build/CMakeCache.txt" ]; then
        echo "NOTE: no Windows MSI made: $win_build is not a configured build to build its shell from" >&2
    else
        msi_build=$win_build-msi
        settings=()
        for name in CMAKE_TOOLCHAIN_FILE NORVANTA_WIN_SYSROOT NORVANTA_UPDATER_ENDPOINT \
                    NORVANTA_UPDATER_PUBKEY NORVANTA_UPDATER_CA_FILE NORVANTA_UPDATER_INSTALL_MODE \
                    NORVANTA_APP_VERSION NORVANTA_AGENT_VERSION CMAKE_BUILD_TYPE; do
            settings+=("-D$name=$(cache_value "$win_build" "$name")")
        done
        cmake -S "$ROOT" -B "$msi_build" "${GENERATOR[@]}" "${settings[@]}" \
            -DNORVANTA_BUNDLE_TYPE=msi -DNORVANTA_AUTOMATION=OFF -DNORVANTA_DEV_SERVER=OFF \
            -DNORVANTA_BUILD_TESTS=OFF -DNORVANTA_WERROR=ON >&2
        cmake --build "$msi_build" --target norvanta_labels_agent >&2
        msi_stage="$stage/windows-msi"
        cp -R "$win_stage" "$msi_stage"
        cp "$msi_build/norvanta-labels-agent.exe" "$msi_stage/norvanta-labels-agent.exe"
        "$ROOT/packaging/windows/make-windows-msi.sh" "$msi_stage" "$VERSION" "$win_msi"
    fi
fi

echo "Packages in $OUT:"
ls -1 "$OUT"
