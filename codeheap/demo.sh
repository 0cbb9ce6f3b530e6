#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a small JIT session through the POSIX host: four generated x86-64 functions are
# called, then the "code-heap" statistics line is printed before and after freeing them.
# Usage: codeheap/demo.sh BUILD_DIR OUT_DIR (from the repository root)
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
echo "== codeheap: JIT demo"
"$build/codeheap/codeheap_demo" 2>&1 | tee "$out/codeheap-demo.txt"
