#!/bin/sh
# The fixed script that installs a .deb update as root (packaging/deb/install-deb-update), run as
# root as pkexec runs it: a clean environment, PKEXEC_UID naming the user who asked. It runs in
# a mount namespace of its own where apt-get and dpkg's installing are recorders, while
# dpkg --compare-versions, dpkg-deb and dpkg-query stay real and the status file says that
# 2.4.15 is installed. Packages and signatures are real ones, made with dpkg-deb and minisign.
# Only this program's package, signed with the release key beside the script and newer than the
# installed one, is installed; files that are links, not regular, or someone else's are refused.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || fail "this test runs the script as root; run it as root"
    exec unshare --mount --propagation private sh "$0" --inside
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'umount "$work/real-dpkg" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
USER_ID=4242
OTHER_ID=4343

# The script as the package installs it: root's, with the release key beside it.
mkdir -p "$work/app" "$work/tmp" "$work/keys" "$work/debs"
cp "$root/packaging/deb/install-deb-update" "$work/app/install-deb-update"
chmod 755 "$work/app/install-deb-update"
for key in release foreign; do
    minisign -G -W -p "$work/keys/$key.pub" -s "$work/keys/$key.key" >/dev/null
done
cp "$work/keys/release.pub" "$work/app/release.pub"
chmod 644 "$work/app/release.pub"

# The installed version, in a copy of the real status file.
cp /var/lib/dpkg/status "$work/status"
cat >>"$work/status" <<'STATUS'

Package: norvanta-label-agent-desktop
Status: install ok installed
Priority: optional
Section: utils
Maintainer: Norvanta
Architecture: amd64
Version: 2.4.15
Description: Norvanta Labels Agent desktop shell
STATUS
mount --bind "$work/status" /var/lib/dpkg/status

# apt-get notes its arguments and the Package and SHA-256 of the file it was given; dpkg notes
# everything but --compare-versions, which the real dpkg answers.
cat >"$work/apt-get" <<APT
#!/bin/sh
last=""
for arg in "\$@"; do last=\$arg; done
{ echo "args: \$*"; echo "package: \$(dpkg-deb -f "\$last" Package) \$(sha256sum <"\$last" | cut -d ' ' -f 1)"; } >>"$work/apt-record"
exit \$(cat "$work/apt-status")
APT
touch "$work/real-dpkg"
mount --bind /usr/bin/dpkg "$work/real-dpkg"
cat >"$work/dpkg" <<DPKG
#!/bin/sh
[ "\${1:-}" = --compare-versions ] && exec "$work/real-dpkg" "\$@"
echo "dpkg \$*" >>"$work/apt-record"
exit 0
DPKG
chmod 755 "$work/apt-get" "$work/dpkg"
mount --bind "$work/apt-get" /usr/bin/apt-get
mount --bind "$work/dpkg" /usr/bin/dpkg
echo 0 >"$work/apt-status"

make_deb() {  # <package> <version> -> prints the file
    dir=$work/debs/$1-$2
    mkdir -p "$dir/DEBIAN" "$dir/usr/share/doc/$1"
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Test\nDescription: test\n' \
        "$1" "$2" >"$dir/DEBIAN/control"
    echo "$1 $2" >"$dir/usr/share/doc/$1/note"
    dpkg-deb --root-owner-group -Zgzip --build "$dir" "$dir.deb" >/dev/null
    echo "$dir.deb"
}

# The user's folder, and a file of it: <name> <source> [<signing key>] -> prints the path.
user=$work/user
mkdir -p "$user"
chown "$USER_ID" "$user"
offer() {
    target=$user/$1
    cp "$2" "$target"
    if [ -n "${3:-}" ]; then
        minisign -S -s "$work/keys/$3.key" -m "$target" -t "norvanta-label-agent-desktop test" \
            >/dev/null
        chown "$USER_ID" "$target.minisig"
    fi
    chown "$USER_ID" "$target"
    echo "$target"
}

run() {  # <expected status> <args...>
    expected=$1
    shift
    : >"$work/apt-record"
    status=0
    timeout 60 env -i PATH=/nonexistent PKEXEC_UID=$USER_ID TMPDIR="$work/tmp" \
        "$work/app/install-deb-update" "$@" >"$work/out" 2>&1 || status=$?
    [ "$status" = "$expected" ] || fail "status $status, not $expected for $*: $(cat "$work/out")"
    [ -z "$(ls -A "$work/tmp")" ] || fail "the private copy was left behind: $(ls "$work/tmp")"
    if [ "$expected" != 0 ] && [ "$expected" != 100 ]; then
        [ ! -s "$work/apt-record" ] || fail "installed for $*: $(cat "$work/apt-record")"
    fi
}
said() { grep -q "$1" "$work/out" || fail "expected '$1', got: $(cat "$work/out")"; }

new=$(make_deb norvanta-label-agent-desktop 2.4.16)
older=$(make_deb norvanta-label-agent-desktop 2.4.14)
same=$(make_deb norvanta-label-agent-desktop 2.4.15)
unrelated=$(make_deb unrelated-tool 9.0)

# A real signed update passes; apt-get gets the private copy, byte for byte, and names never run.
update=$(offer "u d'\$(touch pwned)\".deb" "$new" release)
run 0 "$update" "$update.minisig"
grep -q "^args: install -y $work/tmp/norvanta-deb-update\.[A-Za-z0-9]*/update\.deb\$" \
    "$work/apt-record" || fail "apt-get was not given the private copy: $(cat "$work/apt-record")"
grep -qx "package: norvanta-label-agent-desktop $(sha256sum <"$new" | cut -d ' ' -f 1)" \
    "$work/apt-record" || fail "apt-get got: $(cat "$work/apt-record")"
[ ! -e "$user/pwned" ] && [ ! -e pwned ] || fail "the file name ran as a command"
# apt-get's failure is the script's.
echo 100 >"$work/apt-status"
run 100 "$update" "$update.minisig"
echo 0 >"$work/apt-status"

# Refused packages: nothing is installed.
signed_unrelated=$(offer unrelated.deb "$unrelated" release)
run 1 "$signed_unrelated" "$signed_unrelated.minisig"
said "is not norvanta-label-agent-desktop"
# An unrelated package with the real update's signature (the old script took any file whose
# hash its caller named).
swapped=$(offer swapped.deb "$unrelated")
run 1 "$swapped" "$update.minisig"
said "not signed with the release key"
foreign=$(offer foreign.deb "$new" foreign)
run 1 "$foreign" "$foreign.minisig"
said "not signed with the release key"
old_release=$(offer older.deb "$older" release)
run 1 "$old_release" "$old_release.minisig"
said "2.4.14 is not newer than the installed 2.4.15"
same_release=$(offer same.deb "$same" release)
run 1 "$same_release" "$same_release.minisig"
said "not newer"
not_a_package=$(offer notes.deb "$work/keys/release.pub" release)
run 1 "$not_a_package" "$not_a_package.minisig"
said "not a Debian package"

# Files that are not the user's own regular files, refused before a byte is read.
ln -s "$update" "$user/link.deb"
ln -s "$update.minisig" "$user/link.deb.minisig"
run 2 "$user/link.deb" "$update.minisig"
said "without following links"
run 2 "$update" "$user/link.deb.minisig"
theirs=$(offer theirs.deb "$new" release)
chown "$OTHER_ID" "$theirs"
run 2 "$theirs" "$theirs.minisig"
said "does not belong to the user who asked"
chown "$OTHER_ID" "$update.minisig"
run 2 "$update" "$update.minisig"
chown "$USER_ID" "$update.minisig"
rootfile=$(offer root.deb "$new" release)
chown 0 "$rootfile"
run 2 "$rootfile" "$rootfile.minisig"
# A FIFO nobody writes to would hold root's copy for good.
mkfifo "$user/fifo.deb"
chown "$USER_ID" "$user/fifo.deb"
run 2 "$user/fifo.deb" "$update.minisig"
said "not a regular file"
run 2 "$user" "$update.minisig"
run 2 "$user/missing.deb" "$update.minisig"

# Wrong arguments, and a release key anyone could have changed, install nothing.
run 2 "$update"
run 2 "$update" "$update.minisig" extra
run 2
chown "$USER_ID" "$work/app/release.pub"
run 2 "$update" "$update.minisig"
said "not root's alone"
chown 0 "$work/app/release.pub"
chmod 666 "$work/app/release.pub"
run 2 "$update" "$update.minisig"
chmod 644 "$work/app/release.pub"
run 0 "$update" "$update.minisig"
echo "PASS"
