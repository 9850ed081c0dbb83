#!/usr/bin/env bash
# Cross-builds the Windows programs and their tests into build-windows/ (`make windows`): the
# cached sysroot first (scripts/windows-sysroot.sh), then the project with the MinGW-w64
# toolchain file. Every stage prints its time. The tree is a test build: its programs take the
# owner of the agent port from NORVANTA_TEST_PORT_OWNER, since Wine's socket tables name none.
# `make package` builds its own tree with -DNORVANTA_TEST_PORT_OWNER=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
#   windows-build.sh [build-dir] [cmake settings...]
build=${1:-build-windows}
shift || true
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

start=$(date +%s)
sysroot=$(scripts/windows-sysroot.sh | tail -n 1)
echo "== windows sysroot ready in $(( $(date +%s) - start )) s: $sysroot"

start=$(date +%s)
cmake -S . -B "$build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DNORVANTA_WIN_SYSROOT="$sysroot" -DNORVANTA_WERROR=ON -DNORVANTA_TEST_PORT_OWNER=ON "$@"
cmake --build "$build" -j "${NORVANTA_JOBS:-$(nproc)}"
echo "== windows cross build took $(( $(date +%s) - start )) s"
