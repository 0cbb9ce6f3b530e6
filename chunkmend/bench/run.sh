#!/usr/bin/env bash
# Throughput of chunkmend against cat, both reading the same ~200 MB stream from a
# pipe: medians of several runs and their ratio.
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-7}
work="$build/chunkmend/bench"
stream="$work/stream.png"
[ -f "$stream" ] || "$work/chunkmend_make_stream" "$stream" 200

"$build/chunkmend/chunkmend" <"$stream" >"$work/mended.png"
[ "$(stat -c %s "$stream")" = "$(stat -c %s "$work/mended.png")" ] || {
  echo "bench: mended stream differs in size" >&2
  exit 1
}

median_ms() { # COMMAND...: median wall time of $runs runs of "cat stream | COMMAND"
  local times=()
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    cat "$stream" | "$@" >/dev/null
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

cat "$stream" >/dev/null # warm the page cache
mb=$(($(stat -c %s "$stream") / 1000000))
cat_ms=$(median_ms cat)
mend_ms=$(median_ms "$build/chunkmend/chunkmend")
echo "stream: $mb MB, median of $runs runs through a pipe"
echo "cat:       $cat_ms ms ($((mb * 1000 / cat_ms)) MB/s)"
echo "chunkmend: $mend_ms ms ($((mb * 1000 / mend_ms)) MB/s)"
awk -v a="$mend_ms" -v b="$cat_ms" 'BEGIN { printf "ratio chunkmend/cat: %.2f (goal: at most 1.50)\n", a / b }'
