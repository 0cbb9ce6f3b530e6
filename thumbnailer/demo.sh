#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Thumbnails the bundled samples (and a Debian logo when installed) with ravelin at 128
# pixels, shows each result's size and the full size recorded in it, then fills a scratch
# thumbnail cache for the samples with ravelin-cache.
#   bash thumbnailer/demo.sh BUILD_DIR OUT_DIR   (from the repository root)
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}/thumbnailer
ravelin=$build/thumbnailer/ravelin
mkdir -p "$out"

inputs=(thumbnailer/samples/*)
for extra in /usr/share/pixmaps/debian-logo.png; do
  [ -f "$extra" ] && inputs+=("$extra")
done

# Width and height from the PNG's header, and the thumbnail's text chunks.
describe() {
  local size text
  size=$(od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 " x " $5*16777216+$6*65536+$7*256+$8 }')
  text=$(LC_ALL=C grep -ao 'Thumb::Image::[A-Za-z]*.[0-9]*' "$1" | tr '\0' '=' | paste -sd' ' || true)
  echo "$size  ${text:-(no size recorded)}"
}

echo "== ravelin: thumbnails in $out"
for input in "${inputs[@]}"; do
  name=$(basename "$input")
  thumb=$out/${name%.*}.png
  "$ravelin" -s 128 "$input" "$thumb"
  printf '  %-22s -> %-46s %s\n' "$name" "$thumb" "$(describe "$thumb")"
done

# The failure path: one report, exit status 1.
if "$ravelin" thumbnailer/samples/no-such-file.png "$out/none.png" 2>"$out/failure.txt"; then
  echo "unexpected success" >&2
  exit 1
fi
echo "  a missing input reports: $(grep -o 'Could not.*' "$out/failure.txt")"

# ravelin-cache fills a freedesktop.org thumbnail cache (a scratch one here) for the samples,
# then finds everything up to date on a second run.
cache=$out/cache
rm -rf "$cache"
echo "== ravelin-cache: the samples into $cache"
XDG_CACHE_HOME=$cache "$build/thumbnailer/ravelin-cache" thumbnailer/samples 2>&1 | sed 's/^/  /'
XDG_CACHE_HOME=$cache "$build/thumbnailer/ravelin-cache" thumbnailer/samples 2>&1 | sed 's/^/  /'
(cd "$cache/thumbnails" && find . -name '*.png' | sort | sed 's/^/  /')
