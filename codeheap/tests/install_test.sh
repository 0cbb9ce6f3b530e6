#!/usr/bin/env bash
# Installs codeheap from its build directory into a scratch prefix, then builds and runs a
# consumer twice: through pkg-config with the POSIX host and through find_package with the
# dual-mapped host.
# Usage: install_test.sh BUILD_DIR SCRATCH_DIR CXX "SANITIZER_FLAGS" LIBDIR
set -euo pipefail
build=$1
scratch=$2
cxx=$3
flags=$4
libdir=$5
here=$(cd "$(dirname "$0")" && pwd)
prefix=$scratch/prefix

rm -rf "$scratch"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/codeheap/CodeAlloc.h include/codeheap/DualMapHost.h \
  "$libdir/pkgconfig/codeheap.pc" "$libdir/cmake/codeheap/codeheap-config.cmake"; do
  [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done

expect_answer() {
  local output
  output=$("$1")
  [ "$output" = 42 ] || { echo "$1 printed '$output'"; exit 1; }
}

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists codeheap codeheap-dualmap-host
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$here/consumer/consumer.cpp" -o "$scratch/by-pkg-config" \
  $(pkg-config --cflags --libs codeheap-posix-host)
expect_answer "$scratch/by-pkg-config"

cmake -S "$here/consumer" -B "$scratch/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/consumer-build" >/dev/null
expect_answer "$scratch/consumer-build/consumer"
echo "consumers built through pkg-config and find_package both print 42"
