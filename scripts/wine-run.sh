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
# A shell's start failure dialog closes by itself unless the test asks for a longer wait.
export NORVANTA_DIALOG_TIMEOUT_MS=${NORVANTA_DIALOG_TIMEOUT_MS:-1}
# The run's X server, for the tests that make windows (norvanta_add_test DISPLAY); the others run
# without a display, as scripts/windows-test.sh leaves them.
if [[ "${NORVANTA_NEEDS_DISPLAY:-}" == 1 && -n "${NORVANTA_WINE_DISPLAY:-}" ]]; then
    export DISPLAY=$NORVANTA_WINE_DISPLAY
fi
# The program's output goes through files, not straight into the caller's pipes: Wine may leave
# a headless console host running after the program ends, and that process would hold the
# caller's pipe open, so the caller (CTest) would wait for an end of output that never comes.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
