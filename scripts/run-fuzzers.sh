#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build side by side, each for a bounded number of inputs and at
# most a minute, starting from its seeds. Fails when a fuzzer finds something or was not built.
set -euo pipefail
dir=${1:-build-fuzz}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${FUZZ_RUNS:-200000}
seconds=${FUZZ_SECONDS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every fuzz_<name>.cpp of the tree must have been built: a missing program is a failure, not a pass.
shopt -s nullglob
names=()
pids=()
missing=0
sources=("$root"/fuzz/fuzz_*.cpp)
if [ ${#sources[@]} -eq 0 ]; then
    echo "-- no fuzzer sources in $root/fuzz"
    exit 1
fi
for source in "${sources[@]}"; do
    name=$(basename "$source" .cpp)
    fuzzer="$dir/fuzz/$name"
    if [ ! -x "$fuzzer" ]; then
        echo "-- $name: FAILED (no program at $fuzzer)"
        missing=1
        continue
    fi
    mkdir -p "$work/$name"
    args=("$work/$name")
    seeds="$root/fuzz/seeds/${name#fuzz_}"
    [ -d "$seeds" ] && args+=("$seeds")
    "$fuzzer" -runs="$runs" -max_total_time="$seconds" -rss_limit_mb=2048 "${args[@]}" \
        >"$work/$name.log" 2>&1 &
    names+=("$name")
    pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "-- ${names[$i]}: clean"
    else
        echo "-- ${names[$i]}: FAILED"
        tail -n 40 "$work/${names[$i]}.log"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && [ "$missing" -eq 0 ] || exit 1
echo "${#names[@]} fuzzers ran clean"
