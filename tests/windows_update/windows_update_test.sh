#!/usr/bin/env bash
# The Windows program's update under Wine, end to end, in a prefix of the case's own:
#
#   installs_newer_release   2.4.15 is installed and running with its agent; the driver finds
#       2.4.16 on the release server (HTTPS on loopback, test CA in the user's Root store),
#       downloads and verifies it, starts its setup and ends with 0 at once; the setup closes the
#       running shell (which stops its agent), replaces the files and starts 2.4.16, whose start
#       sequence promotes the new backend\ into the install root, and the agent answers again
#       with 2.4.16.
#   refused_releases         with nothing installed, releases that must not install (signed by a
#       foreign key, one byte changed after signing, a ZIP without an .exe) fail with the
#       updater's text and start nothing.
#   failed_install_restarts_old_version   as the first case, but a file of the installation is
#       held open, so the setup's swap fails: it puts every old file back, says why, and starts
#       2.4.15 again, whose start sequence brings its agent back.
#   msi_installs_newer_release   the shell of the per-machine package (installer kind "msi"),
#       installed from the 2.4.15 MSI by a deployment tool's silent msiexec and started by hand,
#       checks the release server itself when the page asks, downloads and verifies the 2.4.16
#       MSI, runs Wine's own msiexec with the updater's command line (read from the shell's log)
#       and ends; the package replaces the program files as a major upgrade and starts the new
#       shell with the launch arguments, which promotes the new agent, and the agent answers 2.4.16.
#   policy_off_makes_no_request   the machine's policy (HKLM\Software\Policies\Norvanta\
#       Labels Agent, UpdateMode "off") holds: the shell of that package, started in the
#       background with a short check interval and then shown, sends not one request to the
#       release server, which offers 2.4.16 all the while; the page learns the mode "managed",
#       every update call it makes is refused with the policy's text, and the page the shell
#       serves holds that text for its update panel.
#
#   windows_update_test.sh <case> <test build folder> <norvanta-trust-ca.exe>
#
# The build folder holds setup-<version>.exe with app-<version>/ (what each setup installs: the
# real shell of that version with the WebView2 stand-in as its loader), package-<version>.msi
# with app-<version>-msi/ (the same with the shell of installer kind "msi"), update_driver.exe,
# test_tool.exe and keys/ (made when the build was configured); the trust program adds the test
# CA to the prefix's CurrentUser Root store. The shells' steps are read from the shell's own log,
# their command lines from the processes of the prefix.
set -euo pipefail
case_name=$1
build=$(cd "$2" && pwd)
trust_ca=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-update-test-XXXXXX")
apps=$build
. "$root/tests/windows_installer/wine_prefix.sh"

port=49443
old=2.4.15
new=2.4.16
setup_name="norvanta-label-agent-desktop-$new-windows-x86_64-setup.exe"
msi_name="norvanta-labels-agent-$new-windows-x86_64.msi"
policy_key='HKLM\Software\Policies\Norvanta\Labels Agent'
managed_text="Updates are managed by your organisation."
endpoint="https://localhost:$port/latest/{{target}}-{{arch}}.json"
pubkey=$(cat "$build/keys/release.pub.b64")
serve="$work/release-server"
server_pid=""
holder_pid=""
watcher_pid=""
shell_log="$agent_root_unix/data/logs/desktop-shell.log"

# The shell's log is what tells its steps; the test log of the stand-ins stays empty here.
fail() {
    echo "FAIL: $*" >&2
    echo "--- shell log:" >&2
    cat "$shell_log" >&2 2>/dev/null || true
    exit 1
}

# The shell's log lines without their time and process id, an agent's process id as N.
shell_steps() {  # [<log file>]
    sed -E 's/^[^ ]+ \[[0-9]+\] //; s/\(process [0-9]+\)/(process N)/' "${1:-$shell_log}" 2>/dev/null |
        tr -d '\r' || true
}
wait_for_step() {  # <line pattern> [<seconds>]: the shell logs such a line (bounded wait)
    local tenths=$(( ${2:-30} * 10 ))
    for _ in $(seq 1 "$tenths"); do
        shell_steps | grep -qE "$1" && return 0
        sleep 0.1
    done
    fail "no shell log line like '$1'"
}
# The steps of shells and agents that make the update's order, one line each joined by '|'.
order_of_steps() {
    shell_steps | grep -E '^(Shell [0-9.]+ starting|Shell ending|Startup|Agent (started|stopped|ended))' |
        tr '\n' '|'
}
wait_for_order() {  # <steps> [<seconds>]: the steps so far are these (bounded wait)
    local tenths=$(( ${2:-30} * 10 )) seen=""
    for _ in $(seq 1 "$tenths"); do
        seen=$(order_of_steps)
        [ "$seen" = "$1" ] && return 0
        sleep 0.1
    done
    fail "shell and agent steps: $seen"
}

cleanup() {
    [ -e "$prefix/drive_c" ] && touch "$prefix/drive_c/release" || true
    [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    wine_prefix_cleanup
}
trap cleanup EXIT

# --- Pieces.

# The prefix, with a WebView2 runtime registered (the setup requires one) and the test CA trusted.
prepare_prefix() {
    wine_prefix_init
    reg_set "$webview2_key" pv REG_SZ 120.0.2210.144
    openssl x509 -in "$build/keys/ca.pem" -outform DER -out "$prefix/drive_c/test-ca.der"
    wine "$trust_ca" 'C:\test-ca.der' || fail "the test CA was not trusted"
    # Every shell of the prefix, the one a setup starts too, records its web view's calls here.
    mkdir -p "$prefix/drive_c/standin"
    export NORVANTA_WEBVIEW2_STANDIN='C:\standin'
    step "prefix ready"
}

# release <key> <file to offer> [<name> [<platform key>]]: serves the file, signed by the key,
# as the release 2.4.16 of the manifest at the endpoint's path, under that platform key (the
# setup's, unless said).
release() {
    local key=$1 file=$2 name=${3:-$setup_name} platform=${4:-windows-x86_64-nsis}
    rm -rf "$serve"
    mkdir -p "$serve/latest"
    cp "$file" "$serve/$name"
    minisign -S -s "$build/keys/$key" -m "$serve/$name" \
        -t "norvanta-label-agent-desktop $new $name" </dev/null >/dev/null
    /usr/bin/python3 - "$serve" "$name" "$new" "$port" "$platform" <<'EOF'
import base64, json, os, sys
serve, name, version, port, platform = sys.argv[1:]
with open(os.path.join(serve, name + ".minisig"), "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "notes": f"Norvanta Labels Agent {version}",
    "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {platform: {
        "url": f"https://localhost:{port}/{name}", "signature": signature}},
}
with open(os.path.join(serve, "latest", "windows-x86_64.json"), "w") as f:
    json.dump(manifest, f)
EOF
    if [ -z "$server_pid" ]; then
        /usr/bin/python3 "$root/tests/update_e2e/release_server.py" --root "$serve" \
            --port "$port" --log "$work/requests.log" --cert "$build/keys/server.pem" \
            --key "$build/keys/server.key" >/dev/null 2>"$work/server.err" &
        server_pid=$!
        for _ in $(seq 1 100); do
            (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
            kill -0 "$server_pid" 2>/dev/null || fail "release server: $(cat "$work/server.err")"
            sleep 0.1
        done
        fail "the release server does not listen"
    fi
}

# The agent's /health answer on the fixed port, or nothing.
agent_version() {
    curl -s --max-time 2 "http://127.0.0.1:49210/health" |
        /usr/bin/python3 -c 'import json,sys; a=json.load(sys.stdin); print(a["product"], a["version"])' \
        2>/dev/null || true
}
wait_for_agent() {  # <version>
    local seen=""
    for _ in $(seq 1 300); do
        seen=$(agent_version)
        [ "$seen" = "norvanta-label-agent $1" ] && return 0
        sleep 0.2
    done
    fail "the agent does not answer with $1 (last: '$seen')"
}
bundle_version() {  # <bundle folder in the install root>
    /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
        "$agent_root_unix/$1/version.json" 2>/dev/null || echo none
}

# Records, while it runs, the command line of every process of this prefix whose program is the
# updater's copy of the setup (setup-commands) or the shell (shell-commands), each once, in the
# order they were seen (Wine shows a process's Windows command line as its own). A shell is told
# apart from the next by its process id.
watch_starts() {
    : >"$work/setup-commands"
    : >"$work/shell-commands"
    (
        while true; do
            for pid in $(pgrep -f 'norvanta-label-agent-desktop-update|norvanta-labels-agent\.exe' || true); do
                tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" |
                    grep -qx "WINEPREFIX=$prefix" || continue
                line=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
                # Only Windows programs: not the watcher's own tools.
                case $line in [A-Za-z]:\\*|\"[A-Za-z]:\\*) ;; *) continue ;; esac
                case $line in
                    *norvanta-label-agent-desktop-update*)
                        grep -qxF -- "$line" "$work/setup-commands" ||
                            echo "$line" >>"$work/setup-commands" ;;
                    *)
                        # Wine pads the command line it shows with spaces.
                        grep -q "^$pid " "$work/shell-commands" ||
                            echo "$pid $(sed 's/ *$//' <<<"$line")" >>"$work/shell-commands" ;;
                esac
            done
            sleep 0.05
        done
    ) &
    watcher_pid=$!
}

# drive: runs the driver against the release server as the running 2.4.15; sets $driver_rc and
# $driver_out.
drive() {
    local started_at=$(date +%s%N)
    set +e
    wine "$build/update_driver.exe" "$endpoint" "$pubkey" "$old" >"$work/driver.out" \
        2>"$work/driver.err" </dev/null
    driver_rc=$?
    set -e
    driver_ms=$(( ($(date +%s%N) - started_at) / 1000000 ))
    # What the shell had logged when the driver was over.
    cp "$shell_log" "$work/log-when-driver-ended" 2>/dev/null || : >"$work/log-when-driver-ended"
    driver_out=$(tr -d '\r' <"$work/driver.out")
    echo "driver ($driver_rc, $driver_ms ms): $(tr '\n' '|' <<<"$driver_out")"
}

# start_old <program folder>: the 2.4.15 shell installed there, started by hand ($shell_pid_old),
# up with its agent promoted into the install root and answering.
start_old() {
    wine "$1\\norvanta-labels-agent.exe" &
    shell_pid_old=$!
    wait_for_step "^Startup (complete|failed)" 180
    shell_steps | grep -q '^Startup failed' && fail "the $old start sequence failed"
    wait_for_agent "$old"
    [ "$(bundle_version current)" = "$old" ] || fail "current is not $old"
}

# 2.4.15 installed silently and started by hand, as its shortcut does: its agent promoted into
# the install root and answering, the page up in the stand-in web view.
install_and_start_old() {
    wine "$build/setup-$old.exe" /S || fail "silent install of $old failed"
    expect_installed "$old"
    watch_starts
    start_old "$program_win"
    [ -f "$agent_root_unix/updater.exe" ] || fail "no updater.exe in the install root"
    step "$old installed and running"
}

# The driver ends once the setup is started, as the shell does: a driver that waited for the
# setup would have seen it start a shell.
expect_driver_did_not_wait() {
    [ "$(shell_steps "$work/log-when-driver-ended" | grep -cE '^Shell [0-9.]+ starting')" -eq 1 ] ||
        fail "the driver ended only after the setup had started a shell"
}

# Two shells ran: the one started by hand, then the one the setup started from the program
# folder, with no arguments (a shell restarted after an update shows its window as usual).
expect_shell_commands() {
    local lines
    lines=$(cut -d' ' -f2- "$work/shell-commands")
    [ "$(wc -l <"$work/shell-commands")" -eq 2 ] || fail "shell command lines: $lines"
    local second
    second=$(sed -n 2p <<<"$lines")
    [ "$second" = "\"$program_win\\norvanta-labels-agent.exe\"" ] ||
        [ "$second" = "$program_win\\norvanta-labels-agent.exe" ] ||
        fail "the setup started the shell as: $second"
}

expect_setup_command() {
    # The updater's own flags, whatever launch arguments follow /ARGS.
    grep -qE 'norvanta-label-agent-desktop-update\.exe"? /P /R /UPDATE /ARGS' \
        "$work/setup-commands" || fail "setup command lines: $(cat "$work/setup-commands")"
}

# The page's bridge calls, as its script posts them through the web view. Every shell of the
# prefix reads the stand-in's script from its start, so a case empties it before another shell
# comes up.
standin_unix="$prefix/drive_c/standin"
page_call() {  # <id> <name> [<args as JSON>]
    printf 'post main http://norvanta.localhost/index.html {"token": "%%TOKEN%%", "id": %s, "name": "%s", "args": %s}\n' \
        "$1" "$2" "${3:-"{}"}" >>"$standin_unix/script.txt"
}
# <id> [<seconds>]: the shell's answer to the call <id>, as {"ok": true, "value": ...} or
# {"error": ..., "ok": false} on one line (bounded wait).
page_reply() {
    local tenths=$(( ${2:-30} * 10 )) reply
    for _ in $(seq 1 "$tenths"); do
        reply=$(/usr/bin/python3 - "$standin_unix/calls.txt" "$1" <<'EOF'
import json, sys
prefix = "WebView.ExecuteScript deliver "
try:
    lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
except OSError:
    lines = []
for line in lines:
    if not line.startswith(prefix):
        continue
    try:
        envelope = json.loads(line[len(prefix):])
    except ValueError:
        continue
    if isinstance(envelope, dict) and envelope.get("id") == int(sys.argv[2]):
        envelope.pop("id")
        print(json.dumps(envelope, sort_keys=True))
        break
EOF
        )
        [ -n "$reply" ] && { echo "$reply"; return 0; }
        sleep 0.1
    done
    fail "no answer to the page's call $1"
}
json_field() {  # <JSON> <key>...: the value at that path, as text
    /usr/bin/python3 -c 'import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2:]: v = v[k]
print(v if isinstance(v, str) else json.dumps(v))' "$@"
}
wait_for_file() {  # <file> <what>: it exists (bounded wait)
    for _ in $(seq 1 300); do
        [ -f "$1" ] && return 0
        sleep 0.1
    done
    fail "$2"
}

# --- The cases.

installs_newer_release() {
    prepare_prefix
    release release.key "$build/setup-$new.exe"
    install_and_start_old
    drive
    [ "$driver_rc" -eq 0 ] || fail "driver ended with $driver_rc: $driver_out $(cat "$work/driver.err")"
    grep -qx "update $new" <<<"$driver_out" || fail "driver: $driver_out"
    grep -qx "installer started" <<<"$driver_out" || fail "driver: $driver_out"
    expect_driver_did_not_wait
    wait "$shell_pid_old" || fail "the old shell did not exit 0 on the quit message"
    # The old shell stopped its agent before it went; the new one found none and promoted.
    wait_for_order "$(steps_of_update "$old" "$new")" 180
    wait_for_agent "$new"
    expect_installed "$new"
    expect_setup_command
    expect_shell_commands
    expect_pages 2
    [ "$(bundle_version current)" = "$new" ] || fail "current is $(bundle_version current), not $new"
    [ "$(bundle_version previous)" = "$old" ] || fail "previous is $(bundle_version previous)"
    [ ! -e "$agent_root_unix/staging/desktop-bundle" ] || fail "a staging bundle was left"
    cmp -s "$build/app-$new/backend/norvanta-agent.exe" "$agent_root_unix/current/norvanta-agent.exe" ||
        fail "current\\norvanta-agent.exe is not the new one"
    expect_requests "/latest/windows-x86_64.json" "/$setup_name"
}

# The shell's and agent's steps of an update from the version <from> to <to>, whose shell says
# how it was started (" after a restart") or nothing.
steps_of_update() {  # <from> <to> [<how>]
    printf '%s|' "Shell $1 starting" "Agent started (process N)" "Startup complete" \
        "Agent stopped on request (process N)" "Shell ending with code 0" \
        "Shell $2 starting${3:-}" "Agent started (process N)" "Startup complete"
}

# <n> shells showed the page with its bridge, and each shell that ended released every object
# of its web view.
expect_pages() {  # <n>
    local calls="$prefix/drive_c/standin/calls.txt" pages ends
    pages=$(grep -c '^document http://norvanta.localhost/index.html with start script$' "$calls" || true)
    [ "$pages" -eq "$1" ] || fail "$pages pages with their bridge, not $1"
    ends=$(grep '^live objects at exit' "$calls" || true)
    [ "$ends" = "live objects at exit: 0" ] || fail "web view objects at the old shell's exit: $ends"
}

expect_requests() {  # <path>...: exactly these requests reached the release server, in order
    local want got
    want=$(printf '%s|' "$@")
    got=$(tr '\n' '|' <"$work/requests.log")
    [ "$got" = "$want" ] || fail "release server requests: $got, not $want"
}

refused_releases() {
    prepare_prefix
    # An archive that holds no setup: a release may come as a ZIP, but then with the .exe inside.
    /usr/bin/python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z: z.writestr("README.txt", "no setup here\n")' \
        "$work/no-setup.zip"
    cp "$build/setup-$new.exe" "$work/tampered.exe"
    watch_starts
    # <name>|<key>|<file>|<served name>|<expected error>
    local rows=(
        "foreign key|foreign.key|$build/setup-$new.exe|$setup_name|The signature was created with a different key than the one provided"
        "tampered byte|release.key|$work/tampered.exe|$setup_name|The signature verification failed"
        "zip without an exe|release.key|$work/no-setup.zip|norvanta-label-agent-desktop-$new-windows-x86_64-setup.zip|binary for the current target not found in the archive"
    )
    local row name key file served expected
    for row in "${rows[@]}"; do
        IFS='|' read -r name key file served expected <<<"$row"
        step "$name"
        : >"$work/requests.log"
        release "$key" "$file" "$served"
        if [ "$name" = "tampered byte" ]; then
            # One byte in the middle of the signed file changes after signing.
            /usr/bin/python3 -c 'import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 0x01; open(p, "wb").write(b)' \
                "$serve/$served"
        fi
        drive
        [ "$driver_rc" -eq 1 ] || fail "$name: driver ended with $driver_rc: $driver_out"
        grep -qxF "error: $expected" <<<"$driver_out" || fail "$name: driver said: $driver_out"
        expect_requests "/latest/windows-x86_64.json" "/$served"
        sleep 1  # a setup started in error would show by now
        [ ! -s "$work/setup-commands" ] || fail "$name: a setup ran: $(cat "$work/setup-commands")"
        [ ! -s "$work/shell-commands" ] || fail "$name: a shell ran: $(cat "$work/shell-commands")"
        [ ! -e "$shell_log" ] || fail "$name: a shell started"
        [ ! -e "$program_unix" ] || fail "$name: something was installed"
        [ -z "$(find "$users_unix/José/Temp" -iname '*.exe' -o -iname '*.zip' | head -n 1)" ] ||
            fail "$name: a copy was left in the temporary folder: $(find "$users_unix/José/Temp")"
        [ -z "$(agent_version)" ] || fail "$name: an agent answers"
    done
}

failed_install_restarts_old_version() {
    prepare_prefix
    release release.key "$build/setup-$new.exe"
    install_and_start_old
    rm -f "$prefix/drive_c/held" "$prefix/drive_c/release"
    wine "$build/test_tool.exe" hold "$program_win\\WebView2Loader.dll" 'C:\held' 'C:\release' &
    holder_pid=$!
    for _ in $(seq 1 300); do [ -e "$prefix/drive_c/held" ] && break; sleep 0.1; done
    [ -e "$prefix/drive_c/held" ] || fail "the file was not held"
    drive
    [ "$driver_rc" -eq 0 ] || fail "driver ended with $driver_rc: $driver_out $(cat "$work/driver.err")"
    grep -qx "installer started" <<<"$driver_out" || fail "driver: $driver_out"
    expect_driver_did_not_wait
    # The passive setup shows why it stopped, with only an OK button; the old shell is already
    # started again at that point.
    message=$(wine "$build/test_tool.exe" dialog "Norvanta Labels Agent Setup" 120) ||
        fail "the failed update showed no message"
    grep -q "Could not replace .*WebView2Loader.dll: it is in use" <<<"$message" ||
        fail "message: $message"
    wait "$shell_pid_old" || fail "the old shell did not exit 0 on the quit message"
    wait_for_order "$(steps_of_update "$old" "$old")" 180
    touch "$prefix/drive_c/release"
    wait "$holder_pid" || true
    wait_for_agent "$old"
    expect_installed "$old"
    expect_setup_command
    expect_shell_commands
    expect_pages 2
    shell_steps | grep -q "$new" && fail "a $new program ran"
    [ "$(bundle_version current)" = "$old" ] || fail "current is $(bundle_version current)"
    [ ! -e "$agent_root_unix/previous" ] || fail "a bundle was promoted"
}

msi_installs_newer_release() {
    prepare_prefix
    release release.key "$build/package-$new.msi" "$msi_name" windows-x86_64-msi
    cp "$build/package-$old.msi" "$prefix/drive_c/"
    # As a deployment tool installs it: silently, with nothing started.
    msiexec /i "C:\\package-$old.msi" /quiet
    [ "$msi_rc" -eq 0 ] || fail "silent install of the $old MSI ended with $msi_rc"
    expect_machine_installed "$old" "$build/app-$old-msi"
    start_old "$machine_win"
    step "$old installed from its MSI and running"

    # The page's update notice: a check, then the download and install of what it found.
    page_call 1 updater.check '{"timeout": 30000}'
    local found
    found=$(page_reply 1 60)
    [ "$(json_field "$found" ok)" = true ] || fail "the check: $found"
    [ "$(json_field "$found" value version)" = "$new" ] || fail "the check found: $found"
    page_call 2 updater.download_and_install \
        "{\"rid\": $(json_field "$found" value rid), \"timeout\": 600000}"
    wait_for_step "^Update installer started; the shell ends for it" 120
    : >"$standin_unix/script.txt"
    wait "$shell_pid_old" || fail "the old shell did not end with 0 for the installer"
    step "the shell ran the installer and ended"
    # The package replaced the old one and started the new shell as the updater asked.
    wait_for_order "$(steps_of_update "$old" "$new" " after a restart")" 240
    wait_for_agent "$new"
    expect_machine_installed "$new" "$build/app-$new-msi"
    [ "$(products)" -eq 1 ] || fail "$(products) products installed after the update"
    local lines
    lines=$(shell_steps | grep -E '^(Update (check|installer|[0-9])|Shell [0-9.]+ starting)' || true)
    # Wine's %SystemRoot% is C:\windows; the package lies in the updater's private folder below
    # the user's temporary folder. The new shell was started with the launch argument.
    local want=(
        "Shell $old starting"
        "Update check: version $new is available"
        "Update $new downloaded and verified"
        "Update installer: \"C:\\windows\\system32\\msiexec.exe\" /i \"$user_dir\\Temp\\*\\norvanta-label-agent-desktop-update.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"--restarted\"\"\""
        "Update installer started; the shell ends for it"
        "Shell $new starting after a restart"
    )
    [ "$(wc -l <<<"$lines")" -eq "${#want[@]}" ] || fail "the shell's update lines: $lines"
    local i line
    for i in "${!want[@]}"; do
        line=$(sed -n "$((i + 1))p" <<<"$lines")
        # The expected line is a pattern (* stands for the private folder's name), compared
        # with / for \, which a pattern would take as an escape.
        local got_line=${line,,} want_line=${want[$i],,}
        [[ ${got_line//\\//} == ${want_line//\\//} ]] || fail "update log line $((i + 1)): '$line', not '${want[$i]}'"
    done
    [ "$(bundle_version current)" = "$new" ] || fail "current is $(bundle_version current), not $new"
    [ "$(bundle_version previous)" = "$old" ] || fail "previous is $(bundle_version previous)"
    expect_requests "/latest/windows-x86_64.json" "/$msi_name"
}

policy_off_makes_no_request() {
    prepare_prefix
    wine reg add "$policy_key" /v UpdateMode /t REG_SZ /d off /f /reg:64 >/dev/null 2>&1 ||
        fail "the policy was not set"
    release release.key "$build/package-$new.msi" "$msi_name" windows-x86_64-msi
    # The shell's own check at its start and at each interval, shortened here.
    NORVANTA_UPDATE_CHECK_INTERVAL_MS=300 \
        wine "$build/app-$old-msi/norvanta-labels-agent.exe" --background &
    shell_pid_old=$!
    wait_for_step "^Startup (complete|failed)" 180
    shell_steps | grep -q '^Startup failed' && fail "the $old start sequence failed"
    shell_steps | grep -qxF "Update policy: off, from $policy_key (UpdateMode); updates are managed" ||
        fail "the shell's log does not name the policy"
    # The check at the start is refused before any request; the later ones at the interval are
    # too, or left to the page once the window has one (a background start on a desktop without
    # a tray shows the window minimised).
    wait_for_step "^Update check failed: $managed_text\$" 60
    sleep 1.5
    [ ! -s "$work/requests.log" ] || fail "requests at the release server: $(cat "$work/requests.log")"
    step "the start and its intervals made no request"
    # A second start shows the first one's window with its page.
    wine "$build/app-$old-msi/norvanta-labels-agent.exe" </dev/null ||
        fail "the second start did not end with 0"
    local rows=(
        '1|application_update_mode|{}|{"ok": true, "value": "managed"}'
        "2|updater.check|{\"timeout\": 30000}|{\"error\": \"$managed_text\", \"ok\": false}"
        "3|updater.automatic_check|{}|{\"error\": \"$managed_text\", \"ok\": false}"
        "4|updater.download|{\"rid\": 1}|{\"error\": \"$managed_text\", \"ok\": false}"
        "5|updater.install|{\"rid\": 1}|{\"error\": \"$managed_text\", \"ok\": false}"
        "6|updater.download_and_install|{\"rid\": 1}|{\"error\": \"$managed_text\", \"ok\": false}"
    )
    local row id name args want got
    for row in "${rows[@]}"; do
        IFS='|' read -r id name args want <<<"$row"
        page_call "$id" "$name" "$args"
        got=$(page_reply "$id" 60)
        [ "$got" = "$want" ] || fail "$name: $got, not $want"
    done
    # The page the shell serves carries the text its update panel shows in the mode "managed".
    echo "request page http://norvanta.localhost/index.html" >>"$standin_unix/script.txt"
    wait_for_file "$standin_unix/page.body" "the page was not served"
    local script
    script=$(grep -oE 'src="[^"]+\.js"' "$standin_unix/page.body" | head -n 1 |
             sed -E 's/^src="\/?//; s/"$//')
    [ -n "$script" ] || fail "the page names no script: $(cat "$standin_unix/page.body")"
    echo "request script http://norvanta.localhost/$script" >>"$standin_unix/script.txt"
    wait_for_file "$standin_unix/script.body" "the page's script was not served"
    grep -qF "$managed_text" "$standin_unix/script.body" || fail "the page's script lacks the text"
    sleep 1  # a request sent in error would have reached the server by now
    [ ! -s "$work/requests.log" ] || fail "requests at the release server: $(cat "$work/requests.log")"
}

case $case_name in
    installs_newer_release|refused_releases|failed_install_restarts_old_version|\
    msi_installs_newer_release|policy_off_makes_no_request) "$case_name" ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
step "passed"
