#!/usr/bin/env bash
# Agent supervision figures. The live agent is the reference agent when the build has one,
# otherwise the test suite's stand-in. Prints a table and never fails.
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/../.." && pwd)
bench="$build/bench/norvanta_bench_agent"
agent="$build/backend/norvanta-agent"
[[ -x "$agent" ]] || agent="$build/tests/agent/fake-agent/norvanta-agent"
if [[ ! -x "$bench" || ! -x "$agent" ]]; then
    echo "agent bench: not built ($bench, $agent)"
    exit 0
fi
scratch="$build/bench-agent-scratch"
run=("$bench" "$agent" "$scratch")
# The agent port is fixed: use a network namespace of our own when we may.
if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    run=("$here/scripts/in-netns.sh" "${run[@]}")
fi
"${run[@]}" || echo "agent bench: did not finish"
rm -rf "$scratch"
exit 0
