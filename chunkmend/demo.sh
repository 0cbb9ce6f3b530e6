#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# chunkmend on a bundled PNG whose iTXt length field is damaged: the chunk list and a
# strict libpng read before and after.
set -euo pipefail
build=$1 out=$2
sample=chunkmend/samples/damaged-itxt.png
inspect="$build/chunkmend/pnginspect"

echo "== chunkmend: $sample, as it stands"
"$inspect" "$sample" || true
"$build/chunkmend/chunkmend" <"$sample" >"$out/repaired-itxt.png"
echo "== chunkmend: $out/repaired-itxt.png, after the filter"
"$inspect" "$out/repaired-itxt.png"
