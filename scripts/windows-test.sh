#!/usr/bin/env bash
# Runs the Windows tests under Wine: cross-builds them, prepares one Wine prefix for this run
# (never the user's own ~/.wine), keeps its wineserver up for the whole run, and removes the
# prefix afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
scripts/windows-build.sh "$build"

start=$(date +%s)
prefix=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-wine-XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko installer prompts in a test prefix: nothing here needs them.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT
wineboot --init >/dev/null 2>&1
# One server for every test of the run: a cold Wine start costs seconds, a warm one little.
wineserver -p
echo "== wine prefix ready in $(( $(date +%s) - start )) s"

start=$(date +%s)
ctest --test-dir "$build" -j "${NORVANTA_JOBS:-$(nproc)}" --output-on-failure --timeout 600
echo "== windows tests under wine took $(( $(date +%s) - start )) s"
