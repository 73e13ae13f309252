#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded number of inputs, starting from its seeds.
set -euo pipefail
dir=${1:-build-fuzz}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${FUZZ_RUNS:-200000}

shopt -s nullglob
count=0
for fuzzer in "$dir"/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus=$(mktemp -d)
    seeds="$root/fuzz/seeds/${name#fuzz_}"
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    echo "-- $name"
    "$fuzzer" -runs="$runs" -max_total_time=60 -rss_limit_mb=2048 "${args[@]}" 2>"$corpus.log" || {
        tail -n 40 "$corpus.log"
        exit 1
    }
    rm -rf "$corpus" "$corpus.log"
    count=$((count + 1))
done
echo "$count fuzzers ran clean"
