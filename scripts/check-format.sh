#!/usr/bin/env bash
# Fails when a tracked C or C++ source is not formatted by the root .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ "${#files[@]}" -eq 0 ] || clang-format --dry-run --Werror "${files[@]}"
