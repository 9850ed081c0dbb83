#!/bin/sh
# Runs a command in a fresh network namespace with only the loopback interface up, so that
# tests that need the fixed agent port never meet each other.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
