#!/bin/sh
# A Linux build knows one installer mode: configuring another one stops at configure time with a
# message that says why, instead of building a program that quietly runs passive all the same.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

refused() {  # <mode> <expected text>
    if cmake -S "$root" -B "$work/$1" -DNORVANTA_UPDATER_INSTALL_MODE="$1" \
        >"$work/$1.log" 2>&1; then
        fail "mode '$1' was accepted"
    fi
    # CMake wraps long messages: compare without line breaks and indentation.
    tr -s ' \n' ' ' <"$work/$1.log" | grep -qF "$2" || fail "mode '$1': $(cat "$work/$1.log")"
}
refused quiet "NORVANTA_UPDATER_INSTALL_MODE 'quiet' is for Windows builds; a Linux build runs its installers in passive mode only"
refused basicUi "NORVANTA_UPDATER_INSTALL_MODE 'basicUi' is for Windows builds"
refused Passive "NORVANTA_UPDATER_INSTALL_MODE must be passive, basicUi or quiet, not 'Passive'"
echo "PASS"
