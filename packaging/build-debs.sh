#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the kit's Debian packages, one per deliverable, into OUT_DIR (default
# build/debs): a Release build of its own in OUT_DIR/tree with the /usr prefix and
# Debian's hardening flags, then cpack. Prints the paths of the packages.
# Usage: bash packaging/build-debs.sh [OUT_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$src/build/debs}")
cd "$src"

# The flags a Debian package build uses, without -g: the packages ship stripped files.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g \
  DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS. No compiler ident in the objects of the static libraries.
export CFLAGS="$CFLAGS $CPPFLAGS -fno-ident" CXXFLAGS="$CXXFLAGS $CPPFLAGS -fno-ident"

cmake -S . -B "$out/tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_STRIP="$src/packaging/debian-strip.sh" -DKIT_TESTS=OFF -DKIT_BENCH=OFF >/dev/null
cmake --build "$out/tree" -j 3 >/dev/null
rm -f "$out"/*.deb
cpack --config "$out/tree/CPackConfig.cmake" -B "$out" >/dev/null
ls "$out"/*.deb
