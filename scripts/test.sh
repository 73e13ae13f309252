#!/usr/bin/env bash
# Builds everything and runs every test: the formatting check, the main build (plug-in, standalone,
# tests, benchmarks) with GCC and again with Clang, the engine's tests under ThreadSanitizer,
# AddressSanitizer and UndefinedBehaviorSanitizer, the plug-in in a VST3 host and its editor under
# AddressSanitizer, and a bounded run of each fuzzer. Warnings in the project's own sources are errors in
# every build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

echo "== formatting"
find . \( -path './build*' -o -path './.*' \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror

# CMAKE_BUILD_PARALLEL_LEVEL, when set, says how many jobs the builds and the test runs may take.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
configure() # build-dir, then extra cmake arguments
{
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROVANELLE_WERROR=ON "$@" >/dev/null
}

configure build -DBROVANELLE_BUILD_BENCH=ON
CC=clang CXX=clang++ configure build-clang
configure build-tsan -DBROVANELLE_SANITIZE=thread -DBROVANELLE_BUILD_PLUGIN=OFF
configure build-asan -DBROVANELLE_SANITIZE=address -DBROVANELLE_BUILD_PLUGIN=OFF
configure build-ubsan -DBROVANELLE_SANITIZE=undefined -DBROVANELLE_BUILD_PLUGIN=OFF
# Only the VST3 host test (with the bundle it loads) and the editor's own tests are built there: JUCE is
# compiled once more for them, the other plug-in tests stay in the main build.
configure build-asan-plugin -DBROVANELLE_SANITIZE=address
CC=clang CXX=clang++ configure build-fuzz -DBROVANELLE_BUILD_FUZZ=ON -DBROVANELLE_BUILD_PLUGIN=OFF \
    -DBROVANELLE_BUILD_TESTS=OFF

for dir in build build-clang build-tsan build-asan build-ubsan build-fuzz; do
    cmake --build "$dir" -j "$jobs"
done
cmake --build build-asan-plugin -j "$jobs" --target Vst3HostTest EditorTest

source scripts/services.sh
start_xvfb
start_pulseaudio

echo "== main build"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== Clang"
ctest --test-dir build-clang --output-on-failure -j "$jobs" --timeout 300

echo "== ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tools/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600

echo "== AddressSanitizer"
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

echo "== UndefinedBehaviorSanitizer"
UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
    ctest --test-dir build-ubsan --output-on-failure -j "$jobs" --timeout 600

echo "== AddressSanitizer: the plug-in in a VST3 host, and its editor"
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" \
    ctest --test-dir build-asan-plugin --output-on-failure -j "$jobs" --timeout 600 -R '^(Vst3Host|EditorTest)\.'

echo "== fuzzers"
bash scripts/run-fuzzers.sh build-fuzz
