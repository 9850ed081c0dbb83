#!/bin/sh
# The per-user installer made by packaging/make-run-installer.sh, run the way the updater runs
# it: first install, passive update over it, bad options.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

make_app() {  # <dir> <version> <extra file>
    mkdir -p "$1/backend"
    cat >"$1/norvanta-labels-agent" <<APP
#!/bin/sh
echo "started $2\${TMPDIR:+ with TMPDIR \$TMPDIR}" >>"\$RUN_TEST_LOG"
APP
    chmod 755 "$1/norvanta-labels-agent"
    echo "{\"version\": \"$2\"}" >"$1/backend/version.json"
    echo x >"$1/$3"
}
make_app "$work/app1" 2.4.15 only-in-first
make_app "$work/app2" 2.4.16 only-in-second
printf 'PNG' >"$work/icon.png"
"$root/packaging/make-run-installer.sh" "$work/app1" "$work/icon.png" 2.4.15 "$work/v1.run"
"$root/packaging/make-run-installer.sh" "$work/app2" "" 2.4.16 "$work/v2.run"

export XDG_DATA_HOME="$work/data home"
export RUN_TEST_LOG="$work/log"
: >"$RUN_TEST_LOG"
installed="$XDG_DATA_HOME/norvanta-label-agent-desktop"

# A bad option installs nothing.
if sh "$work/v1.run" --quiet --accept -- --bogus </dev/null >/dev/null 2>&1; then
    fail "an unknown option was accepted"
fi
[ ! -e "$installed" ] || fail "installed despite a bad option"

# Interactive install: a "no" changes nothing, a "y" installs.
if echo n | sh "$work/v1.run" --quiet --accept -- >/dev/null 2>&1; then fail "'n' went on"; fi
[ ! -e "$installed" ] || fail "installed after 'n'"
echo y | sh "$work/v1.run" --quiet --accept -- >/dev/null
grep -q 2.4.15 "$installed/backend/version.json" || fail "first install missing"
[ -f "$installed/only-in-first" ] || fail "first install incomplete"
entry="$XDG_DATA_HOME/applications/it.norvanta.labels.agent.desktop"
grep -qx "Exec=\"$installed/norvanta-labels-agent\"" "$entry" || fail "desktop entry: $(cat "$entry")"
[ -f "$XDG_DATA_HOME/icons/hicolor/256x256/apps/it.norvanta.labels.agent.png" ] || fail "icon"
[ ! -s "$RUN_TEST_LOG" ] || fail "an interactive install started the program"

# Passive update: waits for the running program, replaces the installation whole, starts it.
# The updater runs it from a private folder of its own, which is also the extraction's TMPDIR;
# the new program gets the TMPDIR of the one before it.
sh -c 'sleep 1; echo "old ended" >>"$RUN_TEST_LOG"' &
old_pid=$!
private="$work/tmp/norvanta-update-AbC123"
mkdir -p "$private"
cp "$work/v2.run" "$private/update.run"
env TMPDIR="$private" NORVANTA_SHELL_TMPDIR="$work/own tmp" \
    sh "$private/update.run" --quiet --accept -- --passive --wait-pid "$old_pid" </dev/null >/dev/null
[ ! -e "$private" ] || fail "the updater's private folder was left behind"
grep -q 2.4.16 "$installed/backend/version.json" || fail "update missing"
[ ! -e "$installed/only-in-first" ] || fail "the old installation was not replaced whole"
[ -f "$installed/only-in-second" ] || fail "update incomplete"
leftovers=$(find "$XDG_DATA_HOME" -maxdepth 1 -name '.norvanta-label-agent-desktop.*')
[ -z "$leftovers" ] || fail "staging left behind: $leftovers"
for _ in $(seq 1 100); do
    grep -q "started 2.4.16" "$RUN_TEST_LOG" && break
    sleep 0.1
done
[ "$(cat "$RUN_TEST_LOG")" = "$(printf 'old ended\nstarted 2.4.16 with TMPDIR %s' "$work/own tmp")" ] ||
    fail "expected the old program to end before the new one started: $(cat "$RUN_TEST_LOG")"
echo "run installer: ok"
