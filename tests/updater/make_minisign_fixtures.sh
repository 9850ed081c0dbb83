#!/bin/sh
# Makes the minisign keys and signatures for the Windows build's updater tests with the real
# minisign program, on the build host: the key pairs "release" and "other", and the test payload
# signed by "release", prehashed and legacy. Usage: make_minisign_fixtures.sh <minisign> <dir>
set -eu
minisign=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
for name in release other; do
    "$minisign" -G -W -f -p "$dir/$name.pub" -s "$dir/$name.key" >/dev/null 2>&1
done
# The payload the minisign tests write: two lines, then 5000 'x'; signed with the comment of
# FIXTURE_COMMENT in support.h.
comment="norvanta-label-agent-desktop 2.4.16 installer.run"
printf '#!/bin/sh\n# Makeself test payload\n' >"$dir/payload"
head -c 5000 /dev/zero | tr '\0' x >>"$dir/payload"
"$minisign" -S -s "$dir/release.key" -m "$dir/payload" -x "$dir/release.minisig" \
    -t "$comment" </dev/null >/dev/null 2>&1
"$minisign" -S -l -s "$dir/release.key" -m "$dir/payload" -x "$dir/release.legacy.minisig" \
    -t "$comment" </dev/null >/dev/null 2>&1
touch "$dir/.complete"
