#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Throughput of chunkmend against cat where the filter runs: in the middle of a pipe,
#   cat STREAM | chunkmend | cat > /dev/null   against   cat STREAM | cat | cat > /dev/null
# on two ~200 MB streams: a synthetic one of large chunks, and one made of the chunks
# of the PNG files under /usr/share (sorted, repeated), with a few short-length iTXt
# chunks mixed in. Runs alternate between the two pipelines; medians and their ratio.
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-11}
work="$build/chunkmend/bench"
filter="$build/chunkmend/chunkmend"
make_stream="$work/chunkmend_make_stream"

synthetic="$work/synthetic.png"
real="$work/real-chunks.png"
[ -f "$synthetic" ] || "$make_stream" synthetic "$synthetic" 200
if [ ! -f "$real" ]; then
  find /usr/share -name '*.png' -type f | LC_ALL=C sort | "$make_stream" real "$real" 200
fi

now_ns() { date +%s%N; }

pipeline_ms() { # STREAM MIDDLE: wall time of "cat STREAM | MIDDLE | cat > /dev/null"
  local start
  start=$(now_ns)
  cat "$1" | "$2" | cat >/dev/null
  echo $((($(now_ns) - start) / 1000000))
}

median() { sort -n | sed -n "$(((runs + 1) / 2))p"; }

compare() { # NAME STREAM
  local name=$1 stream=$2 cat_times=() mend_times=()
  # Same size out as in: only iTXt length fields change.
  [ "$(stat -c %s "$stream")" = "$("$filter" <"$stream" | wc -c)" ] || {
    echo "bench: the mended $name stream differs in size" >&2
    exit 1
  }
  for _ in $(seq "$runs"); do
    cat_times+=("$(pipeline_ms "$stream" cat)")
    mend_times+=("$(pipeline_ms "$stream" "$filter")")
  done
  local cat_ms mend_ms mb
  cat_ms=$(printf '%s\n' "${cat_times[@]}" | median)
  mend_ms=$(printf '%s\n' "${mend_times[@]}" | median)
  mb=$(($(stat -c %s "$stream") / 1000000))
  echo "$name stream: $mb MB, median of $runs alternating runs, pipes on both sides"
  echo "  cat:       $cat_ms ms  (${cat_times[*]})"
  echo "  chunkmend: $mend_ms ms  (${mend_times[*]})"
  awk -v a="$mend_ms" -v b="$cat_ms" -v n="$name" \
    'BEGIN { printf "  ratio chunkmend/cat on the %s stream: %.2f (goal: at most 1.20)\n", n, a / b }'
}

cat "$synthetic" "$real" >/dev/null # warm the page cache
compare synthetic "$synthetic"
compare real-chunk "$real"
