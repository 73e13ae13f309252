#!/usr/bin/env bash
# Builds the standalone program and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target Brovanelle_Standalone
exec "build/Brovanelle_artefacts/RelWithDebInfo/Standalone/Brovanelle" "$@"
