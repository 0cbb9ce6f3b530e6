#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the kit (Release) and runs each deliverable's
# main job on the bundled samples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

out=build/demo
mkdir -p "$out"
bash chunkmend/demo.sh build/release "$out"
bash coders/demo.sh build/release "$out"
bash thumbnailer/demo.sh build/release "$out"
bash codeheap/demo.sh build/release "$out"
