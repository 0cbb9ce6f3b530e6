#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the kit twice (Release with g++, and clang with
# AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer smoke runs) and
# runs every test of both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
scripts/check-format.sh

# The AArch64 test belongs to a build folder of its own (README), whatever this one's cache says.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_AARCH64=OFF >/dev/null
cmake --build build/release -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKIT_SANITIZE=ON -DKIT_FUZZ=ON -DKIT_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs"

echo "== sanitizer build (ASan + UBSan, fuzz smoke runs)"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
echo "== release build"
ctest --test-dir build/release --output-on-failure -j "$jobs"
