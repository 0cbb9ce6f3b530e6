#!/usr/bin/env bash
# Reads the bundled MacPaint sample through MagickCore with the mac module built in
# BUILD_DIR, prints the image's geometry, class and colormap, and writes it as a PBM.
# Usage (from the repository root): bash coders/demo.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
mkdir -p "$out"
export MAGICK_CODER_MODULE_PATH
MAGICK_CODER_MODULE_PATH=$(cd "$build/coders" && pwd)
echo "== mac: coders/samples/sample.mac read through MagickCore"
"$build/coders/macshow" coders/samples/sample.mac "$out/sample.pbm"
echo "picture: $out/sample.pbm"
