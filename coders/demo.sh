#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reads the bundled MacPaint sample through MagickCore with the mac module built in
# BUILD_DIR, prints the image's geometry, class and colormap, and writes it as a PBM; then
# writes it back as MacPaint with MagickCore's convert, bare and as a MacBinary II file.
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

echo "== mac: the sample written back through MagickCore's convert"
convert-im6.q16hdri coders/samples/sample.mac "$out/sample-bare.mac"
convert-im6.q16hdri coders/samples/sample.mac -define mac:macbinary=true "$out/sample-macbinary.pntg"
for written in "$out/sample-bare.mac" "$out/sample-macbinary.pntg"; do
  echo "$written: $(stat -c %s "$written") bytes, read back as $(identify-im6.q16hdri -format '%m %wx%h, %k colours' "$written")"
done
