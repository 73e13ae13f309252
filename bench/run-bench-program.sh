#!/bin/bash
# Runs bench_program on an X display of its own: a fresh Xvfb that no other tray host uses, started
# here and stopped at the end. The arguments go to the benchmark (--runs N, --seconds S, --threads).
# BENCH_BUILD names the build folder (build-bench by default, a Release build with the benchmarks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
source "$root/scripts/services.sh"
start_xvfb
"$build/bench/bench_program" "$@"
