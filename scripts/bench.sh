#!/usr/bin/env bash
# Builds an optimised tree and prints every benchmark's table. Never fails on a slow figure.
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B build-bench "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DNORVANTA_AUTOMATION=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
for runner in bench/run.d/*.sh; do
    [[ -x "$runner" ]] || continue
    echo
    "$runner" "$PWD/build-bench" || echo "($runner did not finish)"
done
