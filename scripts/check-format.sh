#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a tracked C or C++ source is not formatted by the root .clang-format, or
# when a tracked source or build file does not carry the licence's SPDX line near its top.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
[ "${#files[@]}" -eq 0 ] || clang-format --dry-run --Werror "${files[@]}"

mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.sh' '*.cmake' '*.in' '*.map' '*.1' \
  'CMakeLists.txt' '*/CMakeLists.txt' .ci/run)
unlicensed=0
for f in "${sources[@]}"; do
  if ! head -n 3 -- "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
    echo "check-format: $f lacks 'SPDX-License-Identifier: MIT' in its first lines" >&2
    unlicensed=1
  fi
done
exit "$unlicensed"
