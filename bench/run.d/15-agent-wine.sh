#!/usr/bin/env bash
# The agent figures of the Windows program under Wine (agent start to first healthy probe, probe
# round trip), next to the Linux ones of 10-agent.sh. Uses the Windows build tree
# (NORVANTA_WINDOWS_BUILD, default build-windows/), cross-building what it lacks. Prints a table
# and never fails.
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${NORVANTA_WINDOWS_BUILD:-$here/build-windows}
cd "$here" || exit 0
if [[ -f "$build/CMakeCache.txt" ]]; then
    cmake --build "$build" --target norvanta_bench_agent norvanta_reference_agent >/dev/null \
        || { echo "agent bench under Wine: the Windows build failed"; exit 0; }
else
    scripts/windows-build.sh "$build" >/dev/null \
        || { echo "agent bench under Wine: the Windows build failed"; exit 0; }
fi
bench="$build/bench/norvanta_bench_agent.exe"
agent="$build/backend/norvanta-agent.exe"
if [[ ! -f "$bench" || ! -f "$agent" ]]; then
    echo "agent bench under Wine: not built ($bench, $agent)"
    exit 0
fi
# Wine's sockets belong to its wineserver, so the prefix and its server live in the network
# namespace too (when we may make one): the agent port is fixed.
inner='
    source scripts/wine-prefix.sh >/dev/null
    echo "Under $(wine --version 2>/dev/null):"
    scripts/wine-run.sh "$1" "$(winepath -w "$2")" "C:\users\José\Temp\norvanta-bench" \
        || echo "agent bench under Wine: did not finish"'
run=(bash -c "$inner" bash "$bench" "$agent")
if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    run=(scripts/in-netns.sh "${run[@]}")
fi
"${run[@]}" || echo "agent bench under Wine: did not finish"
exit 0
