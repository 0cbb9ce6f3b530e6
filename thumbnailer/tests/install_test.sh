#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs ravelin from its build tree into a scratch prefix, then checks that the
# thumbnailer entry names the program installed there and that the program it names makes
# a thumbnail.
# Usage: install_test.sh BUILD_DIR SCRATCH_DIR DATADIR SAMPLE_IMAGE
set -euo pipefail
build=$1
scratch=$2
datadir=$3
sample=$4
prefix=$scratch/prefix

rm -rf "$scratch"
cmake --install "$build" --prefix "$prefix" --component ravelin >/dev/null
entry=$prefix/$datadir/thumbnailers/ravelin.thumbnailer
[ -f "$entry" ] || { echo "not installed: $entry"; exit 1; }

try_exec=$(sed -n 's/^TryExec=//p' "$entry")
exec_line=$(sed -n 's/^Exec=//p' "$entry")
program=${exec_line%% *}
[ "$try_exec" = "$program" ] || { echo "TryExec=$try_exec but Exec=$exec_line"; exit 1; }
case $program in
"$prefix"/*) ;;
*) echo "the entry names $program, outside $prefix"; exit 1 ;;
esac
[ -x "$program" ] || { echo "the entry names $program, which is not installed"; exit 1; }

# The entry's command line, as a client fills it in.
command=${exec_line//%s/64}
command=${command//%u/file://$sample}
command=${command//%o/$scratch/thumb.png}
# shellcheck disable=SC2086
$command
[ -s "$scratch/thumb.png" ] || { echo "no thumbnail from: $command"; exit 1; }
echo "the entry names $program, which made a thumbnail"
