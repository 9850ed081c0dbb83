#!/usr/bin/env bash
# The per-machine package built by packaging/windows/make-windows-msi.sh, read back with msitools
# and run with Wine's own msiexec in a prefix of its own (never ~/.wine):
#   - a program folder with a file missing or one unknown makes no package;
#   - the tables say what Wine cannot show: the shortcut lies in the all-users Start menu
#     (ProgramMenuFolder, ALLUSERS=1) and starts in the program folder; the Run value's component
#     has its condition, the launch its own, and the properties a user's command line sets are
#     secure; both versions share one UpgradeCode;
#   - msiexec /i /quiet puts every file into Program Files and the Run value into HKLM, starts no
#     program even when asked to (a silent install by a deployment tool); NOAUTOSTART=1 leaves the
#     Run value out;
#   - 2.4.16 over 2.4.15 (as the updater runs it: /passive with AUTOLAUNCHAPP and LAUNCHAPPARGS)
#     replaces the files, leaves one product installed, keeps the user's install root and starts
#     the new shell from the program folder with those arguments;
#   - 2.4.15 over 2.4.16 is refused with the standard message and changes nothing;
#   - msiexec /x removes the program files and the Run value, and keeps the user's data;
#   - the machine's update policy in HKLM\Software\Policies is read as the program reads it.
#
#   windows_msi_test.sh <folder with the cross-compiled stand-ins>
set -euo pipefail
standins=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-msi-test-XXXXXX")
apps=$work
. "$here/wine_prefix.sh"
trap wine_prefix_cleanup EXIT

run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
run_value="\"$machine_win\\norvanta-labels-agent.exe\" --background"

# --- The packages: two versions of the program made of stand-ins.
make_app() {  # <dir> <version>
    mkdir -p "$1/backend"
    cp "$standins/standin_shell.exe" "$1/norvanta-labels-agent.exe"
    cp "$standins/standin_agent.exe" "$1/backend/norvanta-agent.exe"
    cp "$standins/standin_agent.exe" "$1/backend/updater.exe"
    printf '{"version": "%s"}\n' "$2" >"$1/backend/version.json"
    printf 'loader of %s\n' "$2" >"$1/WebView2Loader.dll"
}
for version in 2.4.15 2.4.16; do
    make_app "$work/app-$version" "$version"
    "$root/packaging/windows/make-windows-msi.sh" "$work/app-$version" "$version" \
        "$work/package-$version.msi" >/dev/null
done
make_app "$work/incomplete" 2.4.15
rm "$work/incomplete/backend/updater.exe"
if out=$("$root/packaging/windows/make-windows-msi.sh" "$work/incomplete" 2.4.15 \
         "$work/incomplete.msi" 2>&1); then
    fail "a package was made without backend/updater.exe"
fi
grep -q "lacks the Windows program files: backend/updater.exe" <<<"$out" || fail "said: $out"
make_app "$work/extra" 2.4.15
echo x >"$work/extra/notes.txt"
if out=$("$root/packaging/windows/make-windows-msi.sh" "$work/extra" 2.4.15 \
         "$work/extra.msi" 2>&1); then
    fail "a package was made with an unknown item"
fi
grep -q "holds notes.txt, which the package does not know" <<<"$out" || fail "said: $out"
[ ! -e "$work/incomplete.msi" ] && [ ! -e "$work/extra.msi" ] || fail "a refused package was written"
step "packages built"

# --- The tables.
table() {  # <msi> <table>: its rows, tab-separated, without the three header lines
    msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r'
}
row() {  # <msi> <table> <first column>: that row
    table "$1" "$2" | awk -F'\t' -v key="$3" '$1 == key'
}
expect_row() {  # <msi> <table> <expected row, tab-separated>
    local key=${3%%$'\t'*} got
    got=$(row "$1" "$2" "$key")
    [ "$got" = "$3" ] || fail "$2 row $key: '$got', not '$3'"
}
msi=$work/package-2.4.15.msi
tab=$'\t'
expect_row "$msi" Property "ALLUSERS${tab}1"
expect_row "$msi" Property "ProductVersion${tab}2.4.15"
expect_row "$msi" Property "ProductName${tab}$product_name"
expect_row "$msi" Directory "INSTALLFOLDER${tab}ProgramFiles64Folder${tab}Norvanta Labels Agent"
# Shortcut: Directory_, Name, Component_, Target, ..., WkDir (column 12).
shortcut=$(table "$msi" Shortcut)
[ "$(wc -l <<<"$shortcut")" -eq 1 ] || fail "shortcuts: $shortcut"
column() { cut -d$'\t' -f"$1" <<<"$shortcut"; }
[ "$(column 2)" = ProgramMenuFolder ] || fail "shortcut folder: $(column 2)"
[ "$(column 3)" = "$product_name" ] || fail "shortcut name: $(column 3)"
[ "$(column 5)" = '[INSTALLFOLDER]norvanta-labels-agent.exe' ] || fail "shortcut target: $(column 5)"
[ "$(column 12)" = INSTALLFOLDER ] || fail "shortcut working folder: $(column 12)"
expect_row "$msi" Directory "ProgramMenuFolder${tab}TARGETDIR${tab}."
run_row=$(row "$msi" Registry "$(table "$msi" Registry | awk -F'\t' '$3 ~ /CurrentVersion\\Run$/ {print $1}')")
[ "$(cut -f2- <<<"$run_row")" = "2${tab}Software\\Microsoft\\Windows\\CurrentVersion\\Run${tab}$product_name${tab}\"[INSTALLFOLDER]norvanta-labels-agent.exe\" --background${tab}RunAtSignIn" ] ||
    fail "Run value row: $run_row"
[ "$(row "$msi" Component RunAtSignIn | cut -f5)" = "NOT NOAUTOSTART" ] ||
    fail "RunAtSignIn condition: $(row "$msi" Component RunAtSignIn)"
expect_row "$msi" InstallExecuteSequence \
    "LaunchApplication${tab}AUTOLAUNCHAPP AND NOT REMOVE AND UILevel > 2${tab}6601"
launch=$(row "$msi" CustomAction LaunchApplication)
[ "$(cut -f3,4 <<<"$launch")" = "ShellExe${tab}[LAUNCHAPPARGS]" ] || fail "launch action: $launch"
secure=$(row "$msi" Property SecureCustomProperties | cut -f2)
for property in NOAUTOSTART AUTOLAUNCHAPP LAUNCHAPPARGS; do
    grep -qw "$property" <<<"${secure//;/ }" || fail "$property is not secure: $secure"
done
expect_row "$msi" LaunchCondition \
    "NOT WIX_DOWNGRADE_DETECTED${tab}A newer version of [ProductName] is already installed."
upgrade_code=$(row "$msi" Property UpgradeCode | cut -f2)
[ -n "$upgrade_code" ] || fail "no UpgradeCode"
expect_row "$work/package-2.4.16.msi" Property "UpgradeCode${tab}$upgrade_code"
[ "$(row "$msi" Property ProductCode)" != "$(row "$work/package-2.4.16.msi" Property ProductCode)" ] ||
    fail "both versions have one ProductCode"
msiinfo suminfo "$msi" | grep -qx 'Template: x64;1033' || fail "not an x64 package: $(msiinfo suminfo "$msi")"
# msidump writes every table as .idt: the same shortcut in the form the Windows tools read.
mkdir -p "$work/dump"
msidump -d "$work/dump" -t "$msi" >/dev/null
grep -q "^ShellShortcut${tab}ProgramMenuFolder${tab}" "$work/dump/Shortcut.idt" ||
    fail "msidump: $(cat "$work/dump/Shortcut.idt")"
step "tables checked"

# --- Wine's msiexec.
wine_prefix_init
step "prefix ready"
cp "$work"/package-*.msi "$prefix/drive_c/"
run_value_is() {  # <expected value or "">: the HKLM Run value
    local out
    # reg fails when the value is absent: that is an empty value here.
    out=$({ wine reg query "$run_key" /v "$product_name" 2>/dev/null || true; } | tr -d '\r' |
          sed -n "s/^ *$product_name *REG_SZ *//p")
    [ "$out" = "$1" ] || fail "Run value: '$out', not '$1'"
}

# A deployment tool's silent install, asked to start the program: it starts nothing.
msiexec /i 'C:\package-2.4.15.msi' /quiet AUTOLAUNCHAPP=True
[ "$msi_rc" -eq 0 ] || fail "silent install ended with $msi_rc"
expect_machine_installed 2.4.15
run_value_is "$run_value"
[ "$(products)" -eq 1 ] || fail "$(products) products installed"
sleep 1
! grep -q '^started' "$log" || fail "a silent install started a program: $(cat "$log")"
step "silent install"

# Each user's own data, as the shell keeps it below the install root.
mkdir -p "$agent_root_unix/data/logs"
echo kept >"$agent_root_unix/data/logs/norvanta-agent.log"

# The updater's run: passive, with the launch asked for.
# (Wine's command line quotes this argument whole; the updater's own quoting of each argument
# is run by the Windows update test, from the real shell.)
msiexec /i 'C:\package-2.4.16.msi' /passive /promptrestart AUTOLAUNCHAPP=True \
    'LAUNCHAPPARGS=--restarted --background'
[ "$msi_rc" -eq 0 ] || fail "upgrade ended with $msi_rc"
expect_machine_installed 2.4.16
run_value_is "$run_value"
[ "$(products)" -eq 1 ] || fail "$(products) products installed after the upgrade"
wait_for_log '^ready 2.4.16'
grep -qF "started 2.4.16 in $machine_win args [--restarted --background]" "$log" ||
    fail "the launched shell: $(cat "$log")"
[ "$(cat "$agent_root_unix/data/logs/norvanta-agent.log")" = kept ] || fail "the user's data changed"
step "major upgrade with launch"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
keep_wineserver_up

# An older package over a newer one: refused, nothing changes.
msiexec /i 'C:\package-2.4.15.msi' /quiet
# Wine hands a Windows exit code on modulo 256: 1603 (the install failed) is 67.
[ "$msi_rc" -eq 67 ] || fail "the older package over the newer one ended with $msi_rc, not 1603 (67)"
expect_machine_installed 2.4.16
[ "$(products)" -eq 1 ] || fail "$(products) products installed after the refusal"
step "older over newer refused"

# Uninstall: the program and its Run value go, the user's data stays.
msiexec /x 'C:\package-2.4.16.msi' /quiet
[ "$msi_rc" -eq 0 ] || fail "uninstall ended with $msi_rc"
[ ! -e "$machine_unix" ] || fail "left in Program Files: $(find "$machine_unix")"
run_value_is ""
[ "$(products)" -eq 0 ] || fail "still installed"
[ "$(cat "$agent_root_unix/data/logs/norvanta-agent.log")" = kept ] || fail "the user's data went"
step "uninstall"

# NOAUTOSTART=1: no start at sign-in.
msiexec /i 'C:\package-2.4.16.msi' /quiet NOAUTOSTART=1
[ "$msi_rc" -eq 0 ] || fail "install with NOAUTOSTART=1 ended with $msi_rc"
expect_machine_installed 2.4.16
run_value_is ""
step "NOAUTOSTART=1"

# The machine's update policy as the program reads it (tests/windows_installer/policy_probe.cpp,
# built from the program's own src/os code), from the registry's 64-bit view.
policy_key='HKLM\Software\Policies\Norvanta\Labels Agent'
probe() { wine "$standins/policy_probe.exe" 2>/dev/null | tr -d '\r'; }
expect_probe() {  # <first line>
    local out
    out=$(probe)
    [ "$(sed -n 1p <<<"$out")" = "$1" ] || fail "policy read: $out"
    [ "$(sed -n 2p <<<"$out")" = 'location HKLM\Software\Policies\Norvanta\Labels Agent (UpdateMode)' ] ||
        fail "policy location: $out"
    # Wine's user is an administrator.
    [ "$(sed -n 3p <<<"$out")" = "can install for all users: yes" ] || fail "policy user: $out"
}
expect_probe "policy none"
wine reg add "$policy_key" /f /reg:64 >/dev/null 2>&1
expect_probe "policy none"
wine reg add "$policy_key" /v UpdateMode /t REG_SZ /d off /f /reg:64 >/dev/null 2>&1
expect_probe "policy value off"
wine reg add "$policy_key" /v UpdateMode /t REG_DWORD /d 0 /f /reg:64 >/dev/null 2>&1
expect_probe 'policy error HKLM\Software\Policies\Norvanta\Labels Agent (UpdateMode): not a text value'
step "update policy read"
step "passed"
