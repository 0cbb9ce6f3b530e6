#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Consumers of an installed codeheap, one step per run:
#   install      installs codeheap from its build directory into SCRATCH_DIR/prefix;
#   consumers    a C++ program through pkg-config (toggling host) and through find_package
#                (dual-mapped host), and per host a C program whose shared library makes
#                code through the sljit adapter, all flags from pkg-config;
#   c-only       a C-only CMake project on the adapter and each host;
#   llvm         MCJIT on the LLVM manager, through pkg-config (toggling host) and through
#                find_package (dual-mapped host);
#   two-copies   two shared libraries with codeheap inside (one per host) and a program with
#                its own, in both link orders: each copy reports its own host, code runs
#                while others compile, and no library or program exports a symbol of
#                codeheap's archives.
# Consumers build with this build's compilers and sanitizer flags.
# Usage: install_test.sh STEP BUILD_DIR SCRATCH_DIR CXX "SANITIZER_FLAGS" LIBDIR CC
set -euo pipefail
step=$1
build=$2
scratch=$3
cxx=$4
flags=$5
libdir=$6
cc=$7
here=$(cd "$(dirname "$0")" && pwd)
prefix=$scratch/prefix
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig

fail() {
  echo "$1"
  exit 1
}

expect_output() {
  local output
  output=$("$1")
  [ "$output" = "$2" ] || fail "$1 printed '$output', not '$2'"
}

# cmake_consumer SOURCE_DIR BUILD_DIR: configures and builds it against the prefix.
cmake_consumer() {
  rm -rf "$2"
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" >/dev/null
  cmake --build "$2" >/dev/null
}

install() {
  rm -rf "$scratch"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for file in include/codeheap/CodeAlloc.h include/codeheap/DualMapHost.h \
    include/codeheap/sljit.h include/codeheap/llvm.h "$libdir/pkgconfig/codeheap.pc" \
    "$libdir/pkgconfig/codeheap-sljit.pc" "$libdir/pkgconfig/codeheap-llvm.pc" \
    "$libdir/cmake/codeheap/codeheap-config.cmake"; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
  echo "installed into $prefix"
}

consumers() {
  local dir=$scratch/consumers
  mkdir -p "$dir"
  pkg-config --exists codeheap codeheap-dualmap-host
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $flags "$here/consumer/consumer.cpp" -o "$dir/by-pkg-config" \
    $(pkg-config --cflags --libs codeheap-posix-host)
  expect_output "$dir/by-pkg-config" 42
  cmake_consumer "$here/consumer" "$dir/cmake"
  expect_output "$dir/cmake/consumer" 42
  # A C linker adds no C++ runtime of its own: the .pc files' Libs must name it.
  for host in posix dualmap; do
    local lib=$dir/shared-$host
    mkdir -p "$lib"
    # shellcheck disable=SC2046,SC2086
    "$cc" $flags -fPIC -shared -include codeheap/sljit.h $(pkg-config --cflags codeheap-sljit) \
      "$here/consumer/answer_lib.c" -o "$lib/libanswer.so" \
      $(pkg-config --libs codeheap-sljit "codeheap-$host-host")
    # shellcheck disable=SC2086
    "$cc" $flags "$here/consumer/answer_main.c" -o "$lib/answer" -L"$lib" -Wl,-rpath,"$lib" \
      -lanswer
    expect_output "$lib/answer" 42
  done
  echo "through pkg-config and find_package, and C programs with codeheap in a shared" \
    "library on both hosts: all print 42"
}

c_only() {
  cmake_consumer "$here/consumer/c-only" "$scratch/c-only"
  for host in posix dualmap; do
    expect_output "$scratch/c-only/answer_$host" 42
  done
  echo "a C-only CMake project links the adapter with each host; both print 42"
}

llvm() {
  local dir=$scratch/llvm
  mkdir -p "$dir"
  # LLVM's headers are system headers to a consumer built with warnings as errors.
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 -fno-rtti -Wall -Wextra -Werror $flags "$here/consumer/llvm/llvm_consumer.cpp" \
    -o "$dir/by-pkg-config" $(pkg-config --cflags --libs codeheap-llvm codeheap-posix-host)
  expect_output "$dir/by-pkg-config" 42
  cmake_consumer "$here/consumer/llvm" "$dir/cmake"
  expect_output "$dir/cmake/llvm_consumer" 42
  echo "MCJIT on codeheap through pkg-config and find_package: both print 42"
}

# The names that codeheap's archives define, and those that FILE exports. Type information
# for function types (_ZTIF..., _ZTSF...), which the undefined-behaviour sanitizer's function
# check emits into every object, is the compiler's, shared by design, not codeheap's.
archive_symbols() {
  nm -g --defined-only "$prefix/$libdir"/libcodeheap*.a |
    awk 'NF == 3 && $3 !~ /^_ZT[IS]F/ { print $3 }' | sort -u
}
exported_symbols() {
  nm -D --defined-only "$1" | awk '{ print $NF }' | sort -u
}

two_copies() {
  local dir=$scratch/two-copies
  cmake_consumer "$here/consumer/two-copies" "$dir"
  local expected="program toggling, jit_dualmap dual-mapped, jit_posix toggling, wrong 0 0 0"
  for program in archives_first libraries_first; do
    expect_output "$dir/$program" "$expected"
  done
  for file in libjit_posix.so libjit_dualmap.so archives_first libraries_first; do
    local leaked
    leaked=$(comm -12 <(archive_symbols) <(exported_symbols "$dir/$file"))
    [ -z "$leaked" ] || fail "$file exports codeheap's $(echo "$leaked" | tr '\n' ' ')"
  done
  echo "in both link orders each copy keeps its own host ($expected), and none is exported"
}

case $step in
  install) install ;;
  consumers) consumers ;;
  c-only) c_only ;;
  llvm) llvm ;;
  two-copies) two_copies ;;
  *) fail "unknown step $step" ;;
esac
