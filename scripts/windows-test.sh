#!/usr/bin/env bash
# Runs the Windows tests under Wine: cross-builds them, prepares one Wine prefix for this run
# (never the user's own ~/.wine), keeps its wineserver up for the whole run, and removes the
# prefix afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
#   windows-test.sh [build-dir] [--no-build] [ctest arguments...]
#   (--no-build: test what is already built; e.g. `-R win32_` runs only the window tests)
build=${1:-build-windows}
shift || true
if [[ "${1:-}" == "--no-build" ]]; then
    shift
else
    scripts/windows-build.sh "$build"
fi

# With an X server of the run's own: the window tests click Wine's tray from X.
wine_prefix_display=1
source scripts/wine-prefix.sh

# A start failure's dialog is made and then closes by itself: no test waits on it unless it asks
# for a longer time.
export NORVANTA_DIALOG_TIMEOUT_MS=1

start=$(date +%s)
ctest --test-dir "$build" -j "${NORVANTA_JOBS:-$(nproc)}" --output-on-failure --timeout 600 "$@"
echo "== windows tests under wine took $(( $(date +%s) - start )) s"
