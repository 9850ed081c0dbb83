#!/usr/bin/env bash
# The web view as a resource: memory in the tray, shown and after a release, and the reopening
# time after a release (bench/webview_bench.py). Prints a table; never fails.
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/../.." && pwd)
if [[ ! -x "$build/norvanta-labels-agent" ]]; then
    echo "web view bench: $build/norvanta-labels-agent is not built"
    exit 0
fi
run=(/usr/bin/python3 "$here/bench/webview_bench.py" "$build")
# The agent port is fixed: use a network namespace of our own when we may.
if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    run=("$here/scripts/in-netns.sh" "${run[@]}")
fi
"${run[@]}" 2>&1 | grep -v '^note:' || echo "web view bench: did not finish"
