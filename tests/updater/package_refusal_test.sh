#!/bin/sh
# scripts/package.sh makes packages only from builds that may ship: never from a test build
# (WebKit automation, or a Windows build that takes the agent port's owner from the
# environment) nor from a development build whose page comes from the development
# server, whose port anyone may bind. It refuses them before building anything, the Windows
# build it would pack included.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cache() {  # <dir> <automation> <dev server> [test port owner]
    mkdir -p "$1"
    printf '%s\n' "NORVANTA_AUTOMATION:BOOL=$2" "NORVANTA_DEV_SERVER:BOOL=$3" \
        "NORVANTA_TEST_PORT_OWNER:BOOL=${4:-OFF}" \
        "NORVANTA_APP_VERSION:STRING=2.4.15" >"$1/CMakeCache.txt"
}

refused() {  # <name> <build automation> <build dev server> <windows dev server> <text>
             # [windows test port owner]
    cache "$work/$1/build" "$2" "$3"
    cache "$work/$1/windows" OFF "$4" "${6:-OFF}"
    if NORVANTA_WINDOWS_BUILD="$work/$1/windows" bash "$root/scripts/package.sh" \
        "$work/$1/build" >"$work/$1.log" 2>&1; then
        fail "$1: packages were made"
    fi
    grep -qF "$5" "$work/$1.log" || fail "$1: $(cat "$work/$1.log")"
    [ ! -e "$work/$1/build/packages" ] || fail "$1: started packaging"
}
refused automation ON OFF OFF "allows WebKit automation; packages are never made from a test build"
refused dev-server OFF ON OFF "loads its page from the development server on 127.0.0.1:1420"
refused dev-server-spelt-true OFF true OFF "loads its page from the development server"
refused windows-dev-server OFF OFF ON "windows loads its page from the development server"
refused windows-test-port-owner OFF OFF OFF \
    "windows takes the agent port's owner from the environment; packages are never made" ON
echo "PASS"
