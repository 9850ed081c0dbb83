#!/bin/sh
# Runs a command with /etc/norvanta/labels-agent.json holding the given text, in a mount
# namespace of its own (root only): /etc gets an overlay whose upper layer is a temporary folder,
# so the shell reads the machine's policy from its real place and the host's /etc never changes.
#
#   with_policy_file.sh <file text> <command...>
set -eu
[ $# -ge 2 ] || { echo "usage: $0 <file text> <command...>" >&2; exit 2; }
exec unshare -m --propagation private sh -c '
    set -eu
    work=$(mktemp -d "${TMPDIR:-/tmp}/norvanta-policy-XXXXXX")
    mkdir -p "$work/upper/norvanta" "$work/work"
    printf "%s\n" "$1" >"$work/upper/norvanta/labels-agent.json"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/work" /etc
    shift
    set +e
    "$@"
    rc=$?
    umount /etc
    rm -rf "$work"
    exit $rc
' sh "$@"
