#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs codeheap from its build directory into a scratch prefix, then builds and runs a
# consumer twice: through pkg-config with the POSIX host and through find_package with the
# dual-mapped host; MCJIT on codeheap the same two ways; a C program that makes code through the sljit adapter, through
# find_package; and, per host, a C program whose shared library does so, all flags from
# pkg-config.
# Usage: install_test.sh BUILD_DIR SCRATCH_DIR CXX "SANITIZER_FLAGS" LIBDIR CC
set -euo pipefail
build=$1
scratch=$2
cxx=$3
flags=$4
libdir=$5
cc=$6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$scratch/prefix

rm -rf "$scratch"
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in include/codeheap/CodeAlloc.h include/codeheap/DualMapHost.h include/codeheap/sljit.h \
  include/codeheap/llvm.h "$libdir/pkgconfig/codeheap.pc" "$libdir/pkgconfig/codeheap-sljit.pc" \
  "$libdir/pkgconfig/codeheap-llvm.pc" \
  "$libdir/cmake/codeheap/codeheap-config.cmake"; do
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
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -fno-rtti $flags "$here/consumer/llvm_consumer.cpp" -o "$scratch/llvm-by-pkg-config" \
  $(pkg-config --cflags --libs codeheap-llvm codeheap-posix-host)
expect_answer "$scratch/llvm-by-pkg-config"

cmake -S "$here/consumer" -B "$scratch/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/consumer-build" >/dev/null
expect_answer "$scratch/consumer-build/consumer"
expect_answer "$scratch/consumer-build/answer"
expect_answer "$scratch/consumer-build/llvm_consumer"

# A C linker adds no C++ runtime of its own: the .pc files' Libs must name it.
for host in posix dualmap; do
  lib=$scratch/shared-$host
  mkdir -p "$lib"
  # shellcheck disable=SC2046,SC2086
  "$cc" $flags -fPIC -shared -include codeheap/sljit.h $(pkg-config --cflags codeheap-sljit) \
    "$here/consumer/answer_lib.c" -o "$lib/libanswer.so" \
    $(pkg-config --libs codeheap-sljit "codeheap-$host-host")
  # shellcheck disable=SC2086
  "$cc" $flags "$here/consumer/answer_main.c" -o "$lib/answer" -L"$lib" -Wl,-rpath,"$lib" -lanswer
  expect_answer "$lib/answer"
done
echo "consumers built through pkg-config and find_package, and C programs with codeheap in a" \
  "shared library on both hosts, all print 42"
