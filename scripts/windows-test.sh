#!/usr/bin/env bash
# Runs the Windows tests under Wine: cross-builds them, prepares one Wine prefix for this run
# (never the user's own ~/.wine), keeps its wineserver up for the whole run, and removes the
# prefix afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
#   windows-test.sh [build-dir] [--no-build]   (--no-build: test what is already built)
build=${1:-build-windows}
if [[ "${2:-}" != "--no-build" ]]; then
    scripts/windows-build.sh "$build"
fi

source scripts/wine-prefix.sh

start=$(date +%s)
ctest --test-dir "$build" -j "${NORVANTA_JOBS:-$(nproc)}" --output-on-failure --timeout 600
echo "== windows tests under wine took $(( $(date +%s) - start )) s"
