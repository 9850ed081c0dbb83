#!/usr/bin/env bash
# Every test: format check, the warnings-as-errors build with its tests, a short fuzz run, the
# whole suite once more under AddressSanitizer and UBSan, then the Windows tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
jobs=$(nproc)
start=$(date +%s)

echo "== format"
make --no-print-directory format-check

echo "== build (warnings as errors)"
cmake -S . -B build-test "${generator[@]}" -DNORVANTA_WERROR=ON -DNORVANTA_AUTOMATION=ON
cmake --build build-test -j "$jobs"
echo "== tests"
ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 600

if [[ -x scripts/fuzz.sh ]]; then
    echo "== fuzz (short runs)"
    scripts/fuzz.sh
fi

echo "== build (AddressSanitizer + UBSan)"
cmake -S . -B build-asan "${generator[@]}" -DNORVANTA_WERROR=ON -DNORVANTA_AUTOMATION=ON \
    -DNORVANTA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
# GTK and WebKit keep process-lifetime allocations that LeakSanitizer would report.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 -LE no-sanitize

# Once, not under the sanitizers: the Windows build cross-compiled and run under Wine.
echo "== windows build and tests under wine"
scripts/windows-test.sh build-windows

echo "== make test took $(( $(date +%s) - start )) s"
