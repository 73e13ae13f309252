#!/usr/bin/env bash
# Builds the standalone program and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, says how many jobs the build may run.
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target Brovanelle_Standalone
exec "build/Brovanelle_artefacts/RelWithDebInfo/Standalone/Brovanelle" "$@"
