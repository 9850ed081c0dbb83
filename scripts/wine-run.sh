#!/usr/bin/env bash
# Runs one Windows program under Wine: CTest's emulator for the cross build. The prefix is the
# one scripts/windows-test.sh prepared for this run; a Wine prefix is never created implicitly
# (and never the user's own ~/.wine).
set -euo pipefail
if [[ -z "${WINEPREFIX:-}" || ! -d "${WINEPREFIX}/drive_c" ]]; then
    echo "wine-run.sh: no prepared WINEPREFIX; run the Windows tests with scripts/windows-test.sh" >&2
    exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
