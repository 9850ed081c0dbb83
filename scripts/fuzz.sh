#!/usr/bin/env bash
# Short libFuzzer runs over the parsers that read outside bytes, in a clang tree of its own
# (build-fuzz). Exits 0 only when every fuzzer ran its full time without a finding; skips (exit
# 0) only when no clang is installed. FUZZ_SECONDS sets the time per fuzzer (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
fuzzers=(fuzz_bundle_version:bundle_version fuzz_version_json:version_json
         fuzz_health_answer:health_answer fuzz_agent_path:agent_path fuzz_release_manifest:release_manifest
         fuzz_minisign:minisign fuzz_installer:installer fuzz_redaction:redaction)

# The C++23 library parts we use (std::expected from libstdc++ 12) need clang 16 or newer.
# libstdc++ gates them on the C++20 concepts feature level, which clang 16 implements as far as
# these headers need but does not yet announce, so the fuzz tree announces it itself.
concepts="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
cxx=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then
        cxx=$candidate
        break
    fi
done
if [[ -z "$cxx" ]]; then
    echo "fuzz: SKIPPED - no clang++ installed (scripts/deps.txt lists clang-16)"
    exit 0
fi
cc=${cxx/clang++/clang}
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\nint main() { std::expected<int, int> e(1); return *e - 1; }\n' \
    >"$probe/probe.cpp"
# shellcheck disable=SC2086
if ! "$cxx" -std=c++2b $concepts -fsanitize=fuzzer-no-link -c "$probe/probe.cpp" -o "$probe/probe.o" 2>"$probe/err"; then
    echo "fuzz: FAILED - $cxx cannot compile std::expected (needs clang 16+ with libFuzzer):" >&2
    head -5 "$probe/err" >&2
    exit 1
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz "${generator[@]}" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANTA_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$concepts -fsanitize=fuzzer-no-link $sanitize" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$probe/configure.log" 2>&1 ||
    { cat "$probe/configure.log" >&2; exit 1; }
targets=()
for entry in "${fuzzers[@]}"; do targets+=("${entry%%:*}"); done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

for entry in "${fuzzers[@]}"; do
    name=${entry%%:*}
    corpus=build-fuzz/corpus/${entry##*:}
    mkdir -p "$corpus"
    cp -n fuzz/corpus/"${entry##*:}"/* "$corpus"/ 2>/dev/null || true
    echo "== $name for ${seconds}s"
    log=build-fuzz/$name.log
    if ! (cd build-fuzz && "./fuzz/$name" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$name-" -print_final_stats=1 "../$corpus") >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz: $name FAILED; the input is in build-fuzz/$name-*" >&2
        exit 1
    fi
    grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$log"
done
echo "fuzz: all fuzzers ran ${seconds}s each without a finding"
