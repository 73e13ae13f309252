#!/usr/bin/env bash
# Renders the editor's screenshot that README.md shows (docs/editor.png) from the editor's snapshot
# test: the plug-in's editor sharing to a simulated phone that listens.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target EditorSharingTest

source scripts/services.sh
start_xvfb
build/tests/interface/EditorSharingTest --gtest_filter='EditorSharingTest.FirstStartPairsAPhoneThatListensUntilStopSharing'
mkdir -p docs
cp build/snapshots/editor-plugin-live.png docs/editor.png
echo "docs/editor.png updated"
