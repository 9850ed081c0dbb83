#!/usr/bin/env bash
# The dashboard page in the real shell: one render of the jobs view with 20 jobs, and the agent
# requests while the window is hidden (bench/page_bench.py says how). Prints a table; never
# fails.
build=${1:-build-bench}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "page bench: no build tree"; exit 0; }
here=$(cd "$(dirname "$0")/../.." && pwd)
for need in "$build/norvanta-labels-agent" "$build/backend/norvanta-agent"; do
    if [[ ! -x "$need" ]]; then
        echo "page bench: $need is not built"
        exit 0
    fi
done
if ! command -v WebKitWebDriver >/dev/null; then
    echo "page bench: WebKitWebDriver is not installed"
    exit 0
fi
run=(/usr/bin/python3 "$here/bench/page_bench.py" "$build")
# The agent port is fixed: use a network namespace of our own when we may.
if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    run=("$here/scripts/in-netns.sh" "${run[@]}")
fi
errors=$(mktemp)
"${run[@]}" 2>"$errors" || {
    echo "page bench: did not finish (WebDriver needs a shell built with NORVANTA_AUTOMATION=ON)"
    tail -n 5 "$errors"
}
rm -f "$errors"
exit 0
