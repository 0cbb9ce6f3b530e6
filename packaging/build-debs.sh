#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the kit as a distribution does, into OUT_DIR (default build/debs): the Debian source
# package of this tree (debian/), then, from that source package unpacked, the source and
# binary packages with dpkg-buildpackage (the log in OUT_DIR/build.log). Prints the paths of
# the binary packages (debug symbols in the -dbgsym ones).
# Usage: bash packaging/build-debs.sh [OUT_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$src/build/debs}")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree=$out/kit-$version

mkdir -p "$out"
rm -rf "$tree" "$out"/kit_"$version"* "$out"/*.deb "$out"/*.ddeb
(cd "$out" && dpkg-source -b "$src" >"$out/build.log" 2>&1)
(cd "$out" && dpkg-source -x "kit_$version.dsc" "$tree" >>"$out/build.log" 2>&1)
rm -f "$out/kit_$version.dsc" "$out/kit_$version.tar.xz"
export DEB_BUILD_OPTIONS=parallel=3
if ! (cd "$tree" && dpkg-buildpackage -us -uc >>"$out/build.log" 2>&1); then
  tail -40 "$out/build.log" >&2
  exit 1
fi
ls "$out"/*.deb
