#!/bin/sh
# The fixed script that installs a .deb update as root (packaging/deb/install-deb-update), with
# apt-get replaced by a recorder first on PATH: it installs only a copy made in a folder of its
# own, and only when that copy's hash is the verified one; the arguments are never command text.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/packaging/deb/install-deb-update
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin" "$work/tmp" "$work/user folder"
# The recorder notes the path it was given and that file's content, then exits as told.
cat >"$work/bin/apt-get" <<'APT'
#!/bin/sh
last=""
for arg in "$@"; do last=$arg; done
{ echo "args: $*"; echo "content: $(cat "$last")"; } >>"$APT_RECORD"
exit "${APT_STATUS:-0}"
APT
chmod 755 "$work/bin/apt-get"
export APT_RECORD="$work/apt-record" TMPDIR="$work/tmp"
package="$work/user folder/u d'\$(touch pwned)\".deb"
printf 'package bytes' >"$package"
hash=$(printf 'package bytes' | sha256sum | cut -d ' ' -f 1)

run() {  # <expected status> <args...>
    expected=$1
    shift
    : >"$APT_RECORD"
    status=0
    PATH="$work/bin:$PATH" sh "$script" "$@" >"$work/out" 2>&1 || status=$?
    [ "$status" = "$expected" ] || fail "status $status, not $expected: $(cat "$work/out")"
    [ -z "$(ls -A "$work/tmp")" ] || fail "the private copy was left behind: $(ls "$work/tmp")"
}

run 0 "$package" "$hash"
grep -qx "content: package bytes" "$APT_RECORD" || fail "apt-get got: $(cat "$APT_RECORD")"
grep -q "^args: install -y $work/tmp/norvanta-deb-update\.[A-Za-z0-9]*/update\.deb\$" "$APT_RECORD" ||
    fail "apt-get was not given the private copy: $(cat "$APT_RECORD")"
[ ! -e "$work/pwned" ] || fail "the file name ran as a command"

# Changed after it was verified: nothing is installed.
run 1 "$package" "$(printf 'other bytes' | sha256sum | cut -d ' ' -f 1)"
[ ! -s "$APT_RECORD" ] || fail "installed a package with another hash"
grep -q "the package changed after it was verified" "$work/out" || fail "$(cat "$work/out")"

# apt-get's failure is the script's.
APT_STATUS=100 run 100 "$package" "$hash"

# Wrong arguments install nothing.
for args in "x" "$package|$(echo "$hash" | tr a-f A-F)" "$package|${hash}0" "$package|;rm -rf /" \
            "$work/missing.deb|$hash" "$work|$hash"; do
    old_ifs=$IFS
    IFS='|'
    # shellcheck disable=SC2086
    set -- $args
    IFS=$old_ifs
    run 2 "$@"
    [ ! -s "$APT_RECORD" ] || fail "installed with arguments: $args"
done
echo "PASS"
