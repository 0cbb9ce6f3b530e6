#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# PCRE2 on four executable-memory allocators: compile + JIT-compile + free of every pattern
# of testdata/testinput1. Builds PCRE2 (static, 8-bit, JIT) four ways: stock sljit with its
# default allocator (rwx mappings) and with its own memfd allocator (--enable-jit-sealloc),
# and with codeheap through the sljit adapter on each host; then runs pcre2_bench.c on each
# and prints ns and mprotect calls per compiled pattern, and time against stock.
# Usage: run-pcre2-bench.sh [RELEASE_BUILD_DIR] [PCRE2_SOURCE_DIR] [repetitions]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/release}" && pwd)
source=${2:-/var/cache/kit/pcre2/pcre2-10.42}
repetitions=${3:-15}
rounds=5
work=$build/codeheap/pcre2-bench
prefix=$work/prefix
jobs=$(nproc)

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build/codeheap" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name codeheap-sljit.pc)")

# build NAME "LIBS" [configure arguments...]: the benchmark program linked with that PCRE2
build() {
  local dir=$work/$1 libs=$2
  shift 2
  mkdir -p "$dir"
  (cd "$dir" && "$source/configure" --enable-jit --disable-shared "$@" >configure.log 2>&1 &&
    make -j "$jobs" libpcre2-8.la >make.log 2>&1) || { tail -20 "$dir/config.log"; exit 1; }
  # shellcheck disable=SC2086
  "${CC:-cc}" -O2 -I"$dir/src" "$here/pcre2_bench.c" -o "$dir/bench" "$dir/.libs/libpcre2-8.a" \
    $libs
}

build stock ""
build stock-sealloc "" --enable-jit-sealloc
for host in posix dualmap; do
  build "$host" "$(pkg-config --libs codeheap-sljit "codeheap-$host-host")" \
    CPPFLAGS="-include codeheap/sljit.h $(pkg-config --cflags codeheap-sljit)"
done

# Rounds of all four, one after the other, so that a busy machine slows them alike; each
# allocator's line is the round with its median time.
labels=("sljit default (rwx)" "sljit memfd (--enable-jit-sealloc)" "codeheap toggling host"
  "codeheap dual-mapped host")
builds=(stock stock-sealloc posix dualmap)
for _ in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    echo "$i $("$work/${builds[$i]}/bench" "${labels[$i]}" "$source/testdata/testinput1" \
      "$repetitions")"
  done
done | sort -k1,1n -k3,3n >"$work/rounds"
for i in "${!builds[@]}"; do
  grep "^$i " "$work/rounds" | sed -n "$(((rounds + 1) / 2))p" | cut -d' ' -f2-
done >"$work/results"

echo "PCRE2 $(basename "$source"): compile + JIT-compile + free of testinput1's patterns," \
  "median of $repetitions passes, median of $rounds rounds"
awk 'BEGIN { printf "%-36s %9s %11s %17s %9s %4s\n", "allocator", "patterns", "ns/pattern",
                    "mprotect/pattern", "vs stock", "rwx" }
     NR == 1 { stock = $2 }
     { label = $5; for (i = 6; i <= NF; ++i) label = label " " $i
       printf "%-36s %9d %11d %17.2f %8.2fx %4s\n", label, $1, $2, $3, $2 / stock,
              $4 ? "yes" : "no" }' "$work/results"
