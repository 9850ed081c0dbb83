#!/usr/bin/env bash
# The Windows setup built by packaging/windows/make-windows-installer.sh, run under Wine in a
# prefix of its own (never ~/.wine) the way users and the updater run it:
#   - without a WebView2 runtime it installs nothing and says that the runtime is needed;
#   - with one (its registry key in the prefix) a silent install puts every file, the Start-menu
#     shortcut, the uninstall entry and the start at sign-in (Run value) in place;
#   - an install over an existing program keeps the start at sign-in as the user left it, and
#     /NOAUTOSTART leaves it out of a first install;
#   - the updater's passive run asks the running shell to quit, replaces the files and starts the
#     new shell with the arguments after /ARGS;
#   - a replacement that meets a file held open fails without a question, keeps every old file and
#     starts the old shell again;
#   - a shell that does not quit within 30 s fails the update with a message, keeps every file and
#     starts the installed shell again;
#   - a file that another program holds for a few seconds (as a virus scanner does) only delays
#     the update;
#   - a shell that is still starting, without its window yet, is waited for and asked to quit
#     before its files are replaced;
#   - a silent uninstall asks the running shell to quit, removes the program folder and the
#     webview's data (held for a few seconds after the shell ends), and leaves the agent's
#     install root;
#   - a setup that carries the bootstrapper runs it silently when the runtime is missing;
#   - scripts/release.sh signs the setup with Authenticode when given a certificate, and the signed
#     setup (its own integrity check included) still installs.
#
# Before that: a program folder with a file missing or one unknown makes no setup.
#
#   windows_installer_test.sh <folder with the cross-compiled stand-ins>
set -euo pipefail
standins=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-setup-test-XXXXXX")
apps=$work
. "$here/wine_prefix.sh"
cleanup() {
    [ -e "$prefix/drive_c" ] && touch "$prefix/drive_c/release" || true
    wine_prefix_cleanup
}
trap cleanup EXIT

# --- The setups: three versions of the program made of stand-ins, one setup with a bootstrapper.
make_app() {  # <dir> <version>
    mkdir -p "$1/backend"
    cp "$standins/standin_shell.exe" "$1/norvanta-labels-agent.exe"
    cp "$standins/standin_agent.exe" "$1/backend/norvanta-agent.exe"
    cp "$standins/standin_agent.exe" "$1/backend/updater.exe"
    printf '{"version": "%s"}\n' "$2" >"$1/backend/version.json"
    printf 'loader of %s\n' "$2" >"$1/WebView2Loader.dll"
}
for version in 2.4.15 2.4.16 2.4.17; do
    make_app "$work/app-$version" "$version"
    "$root/packaging/windows/make-windows-installer.sh" "$work/app-$version" "$version" \
        "$work/setup-$version.exe" >/dev/null
done
NORVANTA_WEBVIEW2_BOOTSTRAPPER="$standins/fake_webview2_setup.exe" \
    "$root/packaging/windows/make-windows-installer.sh" "$work/app-2.4.15" 2.4.15 \
    "$work/setup-with-bootstrapper.exe" >/dev/null
# A folder without every program file, or with one the setup would not know to remove, makes no
# setup at all.
make_app "$work/incomplete" 2.4.15
rm "$work/incomplete/WebView2Loader.dll"
if out=$("$root/packaging/windows/make-windows-installer.sh" "$work/incomplete" 2.4.15 \
         "$work/incomplete.exe" 2>&1); then
    fail "a setup was made without WebView2Loader.dll"
fi
grep -q "lacks the Windows program files: WebView2Loader.dll" <<<"$out" || fail "said: $out"
make_app "$work/extra" 2.4.15
echo x >"$work/extra/notes.txt"
if out=$("$root/packaging/windows/make-windows-installer.sh" "$work/extra" 2.4.15 \
         "$work/extra.exe" 2>&1); then
    fail "a setup was made with an unknown item"
fi
grep -q "holds notes.txt, which the setup does not know" <<<"$out" || fail "said: $out"
[ ! -e "$work/incomplete.exe" ] && [ ! -e "$work/extra.exe" ] || fail "a refused setup was written"
step "setups built"

# --- The prefix.
wine_prefix_init
step "prefix ready"

# --- The WebView2 runtime is missing and the setup carries no bootstrapper.
step "runtime missing"
set +e
wine "$work/setup-2.4.15.exe" /S
rc=$?
set -e
[ $rc -eq 2 ] || fail "silent setup without the runtime ended with $rc, not 2"
[ ! -e "$program_unix" ] || fail "installed without the runtime"
! reg_has "$uninstall_key" || fail "registered without the runtime"
# A passive run shows why, and asks nothing: the one box only has its OK button.
wine "$work/setup-2.4.15.exe" /P /R &
setup_pid=$!
message=$(wine "$standins/test_tool.exe" dialog "Norvanta Labels Agent Setup" 60) ||
    fail "the passive setup showed no message"
set +e
wait $setup_pid
rc=$?
set -e
[ $rc -eq 2 ] || fail "passive setup without the runtime ended with $rc, not 2"
grep -q "needs the Microsoft Edge WebView2 Runtime" <<<"$message" || fail "message: $message"
[ ! -e "$program_unix" ] || fail "installed without the runtime"

# --- The runtime is there: a silent first install.
step "silent install"
reg_set "$webview2_key" pv REG_SZ 120.0.2210.144
: >"$log"
wine "$work/setup-2.4.15.exe" /S || fail "silent install failed"
expect_installed 2.4.15
[ ! -s "$log" ] || fail "the silent install without /R started the program"
# The shortcut starts the shell in its own folder, never in the setup's $TEMP.
lnk=$(find "$users_unix" -name 'Norvanta Labels Agent.lnk' | head -n 1)
lnk_win="C:\\$(realpath --relative-to "$prefix/drive_c" "$lnk" | tr / '\\')"
shortcut=$(wine "$standins/test_tool.exe" shortcut "$lnk_win" | tr -d '\r') ||
    fail "the shortcut could not be read"
grep -qxF "target=$program_win\\norvanta-labels-agent.exe" <<<"$shortcut" ||
    fail "the shortcut's target: $shortcut"
grep -qxF "workdir=$program_win" <<<"$shortcut" || fail "the shortcut's working folder: $shortcut"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg_has "$run_key" "Norvanta Labels Agent" 'norvanta-labels-agent.exe" --background' ||
    fail "no start at sign-in: $(wine reg query "$run_key" 2>&1 | tr -d '\r')"
# The user turns the start at sign-in off; the update below must not bring it back.
wine reg delete "$run_key" /v "Norvanta Labels Agent" /f >/dev/null 2>&1

# --- The updater's run while the shell runs: quit, replace, start the new one with its arguments.
step "passive update over a running shell"
start_shell --first
wine "$work/setup-2.4.16.exe" /P /R /UPDATE /ARGS --updated "two words" ||
    fail "passive update failed"
wait $shell_pid || fail "the old shell did not exit 0 on the quit message"
wait_for_log '^ready 2.4.16'
expect_installed 2.4.16
order=$(grep -E '^(quit|started)' "$log" | tr '\n' '|')
case $order in
    "started 2.4.15 "*"|quit 2.4.15|started 2.4.16 in $program_win args [--updated \"two words\"]|")
        ;;
    *) fail "shell starts and quits: $order" ;;
esac
grep -qx 'agent {"version": "2.4.16"}' "$log" || fail "the new shell's agent did not run"
! reg_has "$run_key" "Norvanta Labels Agent" '' || fail "the update added the start at sign-in back"
wine reg add "$run_key" /v "Norvanta Labels Agent" /d 'kept as the user left it' /f >/dev/null 2>&1

# --- A file of the installation is held open: the update fails and keeps everything.
step "failed passive update"
# The new shell from the update is still running; the setup asks it to quit again.
shell_pid=""
rm -f "$prefix/drive_c/held" "$prefix/drive_c/release"
wine "$standins/test_tool.exe" hold "$program_win\\WebView2Loader.dll" 'C:\held' 'C:\release' &
holder_pid=$!
for _ in $(seq 1 300); do [ -e "$prefix/drive_c/held" ] && break; sleep 0.1; done
[ -e "$prefix/drive_c/held" ] || fail "the file was not held"
: >"$log"
wine "$work/setup-2.4.17.exe" /P /R /UPDATE /ARGS --after-failure &
setup_pid=$!
message=$(wine "$standins/test_tool.exe" dialog "Norvanta Labels Agent Setup" 90) ||
    fail "the failed passive update showed no message"
set +e
wait $setup_pid
rc=$?
set -e
touch "$prefix/drive_c/release"
wait $holder_pid
[ $rc -eq 2 ] || fail "the failed update ended with $rc, not 2"
grep -q "Could not replace .*WebView2Loader.dll: it is in use" <<<"$message" ||
    fail "message: $message"
expect_installed 2.4.16
wait_for_log "^started 2.4.16 in .* args \[--after-failure\]"
wait_for_log '^ready 2.4.16'
grep -q '^quit 2.4.16' "$log" || fail "the running shell was not asked to quit"
grep -q '2.4.17' "$log" && fail "a 2.4.17 program ran"

# --- A shell that does not answer: the update gives up at the limit and keeps everything.
step "a shell that does not quit"
: >"$log"
NORVANTA_TEST_IGNORE_QUIT=1 wine "$program_win\\norvanta-labels-agent.exe" --hung &
hung_pid=$!
wait_for_log '^ready 2.4.16'
wine "$work/setup-2.4.17.exe" /P /R /UPDATE /ARGS --after-timeout &
setup_pid=$!
message=$(wine "$standins/test_tool.exe" dialog "Norvanta Labels Agent Setup" 120) ||
    fail "the update that met a hung shell showed no message"
set +e
wait $setup_pid
rc=$?
set -e
[ $rc -eq 2 ] || fail "the update that met a hung shell ended with $rc, not 2"
grep -q "did not close within 30 seconds" <<<"$message" || fail "message: $message"
grep -q '^ignored quit 2.4.16' "$log" || fail "the hung shell was not asked to quit"
grep -q '^quit 2.4.16' "$log" || fail "the other shell was not asked to quit as well"
expect_installed 2.4.16
wait_for_log "^started 2.4.16 in .* args \[--after-timeout\]"
kill "$hung_pid"
wait "$hung_pid" 2>/dev/null || true

# --- A virus scanner holds a file for a few seconds: the update waits for it and goes through.
step "a file held for a moment"
: >"$log"
rm -f "$prefix/drive_c/held"
# Held until the setup has unpacked everything and tries to move the old files, then 3 s more.
wine "$standins/test_tool.exe" hold "$program_win\\WebView2Loader.dll" 'C:\held' \
    "$program_win\\~install-new\\uninstall.exe" 3000 &
holder_pid=$!
for _ in $(seq 1 300); do [ -e "$prefix/drive_c/held" ] && break; sleep 0.1; done
[ -e "$prefix/drive_c/held" ] || fail "the file was not held"
wine "$work/setup-2.4.17.exe" /S /R /UPDATE /ARGS --after-held ||
    fail "the update did not wait for the file held for a moment"
wait $holder_pid
expect_installed 2.4.17
wait_for_log "^started 2.4.17 in .* args \[--after-held\]"
grep -q '^quit 2.4.16' "$log" || fail "the running shell was not asked to quit"

# --- A shell that is still starting has no window yet: the setup waits for it, asks it to quit,
# and only then replaces its files.
step "a shell that is still starting"
: >"$log"
NORVANTA_TEST_WINDOW_DELAY_MS=4000 wine "$program_win\\norvanta-labels-agent.exe" --starting &
starting_pid=$!
wait_for_log "^started 2.4.17 .*--starting"
wine "$work/setup-2.4.16.exe" /S /R /UPDATE /ARGS --after-starting ||
    fail "the update over a starting shell failed"
for _ in $(seq 1 300); do kill -0 "$starting_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$starting_pid" 2>/dev/null; then
    kill "$starting_pid"
    fail "the starting shell was never asked to quit"
fi
wait "$starting_pid" || fail "the starting shell did not exit 0 on the quit message"
expect_installed 2.4.16
wait_for_log "^started 2.4.16 in .* args \[--after-starting\]"
# Both 2.4.17 shells (the one from the last update and the starting one) quit before the new one
# started.
order=$(grep -E '^(quit|ready|started) ' "$log" | sed 's/ in .*//' | tr '\n' '|')
case $order in
    *"quit 2.4.17|"*"quit 2.4.17|started 2.4.16|ready 2.4.16|") ;;
    *) fail "shell starts and quits: $order" ;;
esac
reg_has "$run_key" "Norvanta Labels Agent" 'kept as the user left it' ||
    fail "an install over the program changed the start at sign-in"

# --- Silent uninstall while the shell runs: the program goes, the agent's data stays.
step "silent uninstall"
mkdir -p "$local_unix/it.norvanta.labels.agent/EBWebView" "$local_unix/NorvantaAgent/current"
echo cache >"$local_unix/it.norvanta.labels.agent/EBWebView/Local State"
echo '{"version": "2.4.16"}' >"$local_unix/NorvantaAgent/current/version.json"
# The webview's processes hold its files for a moment after the shell has ended.
rm -f "$prefix/drive_c/held"
wine "$standins/test_tool.exe" hold-while \
    "$user_dir\\AppData\\Local\\it.norvanta.labels.agent\\EBWebView\\Local State" 'C:\held' \
    "$program_win\\norvanta-labels-agent.exe" 2000 &
holder_pid=$!
for _ in $(seq 1 300); do [ -e "$prefix/drive_c/held" ] && break; sleep 0.1; done
[ -e "$prefix/drive_c/held" ] || fail "the webview's file was not held"
wine "$program_win\\uninstall.exe" /S || fail "the uninstaller did not start"
# It copies itself away and works on after its first process ends. Removing the uninstall entry
# is its last step: the program folder goes earlier, before the webview's data.
for _ in $(seq 1 150); do
    [ ! -e "$program_unix" ] && ! reg_has "$uninstall_key" && break
    sleep 0.2
done
[ ! -e "$program_unix" ] || fail "the program folder is still there: $(ls -A "$program_unix")"
wait $holder_pid
grep -q '^quit 2.4.16' "$log" || fail "the uninstaller did not ask the shell to quit"
[ ! -e "$local_unix/it.norvanta.labels.agent" ] || fail "the webview's data is still there"
[ -f "$local_unix/NorvantaAgent/current/version.json" ] || fail "the agent's install root went"
! find "$users_unix" -name 'Norvanta Labels Agent.lnk' | grep -q . || fail "the shortcut stayed"
! reg_has "$uninstall_key" || fail "the uninstall entry stayed"
! reg_has "$run_key" "Norvanta Labels Agent" '' || fail "the start at sign-in stayed"

# --- No runtime, but the setup carries the bootstrapper: it runs silently, then the install.
step "bootstrapper"
wine reg delete "$webview2_key" /f >/dev/null 2>&1
: >"$log"
wine "$work/setup-with-bootstrapper.exe" /S /NOAUTOSTART || fail "install with the bootstrapper failed"
grep -qx 'webview2 setup \[/silent /install\]' "$log" || fail "the bootstrapper did not run silently"
reg_has "$webview2_key" pv 120 || fail "the runtime key is missing"
expect_installed 2.4.15
# With the runtime present, the bootstrapper is not run again.
: >"$log"
wine "$work/setup-with-bootstrapper.exe" /S || fail "second install failed"
! grep -q 'webview2 setup' "$log" || fail "the bootstrapper ran with the runtime present"
! reg_has "$run_key" "Norvanta Labels Agent" '' || fail "/NOAUTOSTART added the start at sign-in"

# --- The release: Authenticode with a (self-signed) code-signing certificate, then minisign.
step "release with Authenticode"
rel="$work/release-build"
mkdir -p "$rel/packages"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
printf 'NORVANTA_APP_VERSION:STRING=2.4.15\nNORVANTA_UPDATER_PUBKEY:STRING=%s\n' \
    "$(base64 -w 0 "$work/release.pub")" >"$rel/CMakeCache.txt"
echo run >"$rel/packages/norvanta-label-agent-desktop-2.4.15-linux-x86_64.run"
echo deb >"$rel/packages/norvanta-label-agent-desktop_2.4.15_amd64.deb"
cp "$work/setup-2.4.15.exe" "$rel/packages/norvanta-label-agent-desktop-2.4.15-windows-x86_64-setup.exe"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Norvanta test code signing" \
    -addext extendedKeyUsage=codeSigning -keyout "$work/code.key" -out "$work/code.crt" 2>/dev/null
openssl pkcs12 -export -inkey "$work/code.key" -in "$work/code.crt" -passout pass: \
    -out "$work/code.p12"
output=$(MINISIGN_SECRET_KEY="$work/release.key" RELEASE_BASE_URL=https://releases.example/2.4.15 \
    AUTHENTICODE_PKCS12="$work/code.p12" "$root/scripts/release.sh" "$rel" </dev/null 2>&1) ||
    fail "release.sh: $output"
grep -q "Authenticode: signed" <<<"$output" || fail "release.sh did not sign: $output"
signed="$rel/release/norvanta-label-agent-desktop-2.4.15-windows-x86_64-setup.exe"
osslsigncode extract-signature -in "$signed" -out "$work/signature.der" >/dev/null ||
    fail "the published setup carries no Authenticode signature"
openssl pkcs7 -inform DER -in "$work/signature.der" -print_certs | grep -q "Norvanta test code signing" ||
    fail "the signature is not by the configured certificate"
minisign -V -q -p "$work/release.pub" -m "$signed" || fail "minisign does not cover the signed setup"
[ -f "$rel/release/latest/windows-x86_64.json" ] || fail "no Windows manifest"
wine reg delete "$uninstall_key" /f >/dev/null 2>&1
wine "$signed" /S || fail "the Authenticode-signed setup did not install"
expect_installed 2.4.15

step "all passed"
