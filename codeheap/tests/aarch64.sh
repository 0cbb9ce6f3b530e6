#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# codeheap on AArch64, under qemu-aarch64: cross-builds codeheap/aarch64 (the allocator, both
# hosts, the sljit adapter, and the LLVM manager compiled only) and runs the allocator's tests
# and the host tests on the toggling host; then builds PCRE2's pcre2_jit_test for AArch64
# (8-, 16- and 32-bit, JIT on sljit's ARM64 back end) with sljit's executable memory from
# codeheap on the toggling host, and runs it with the adapter's report on. Passes only when
# every test passes, codeheap served every JIT allocation and no mapping was writable and
# executable whenever JIT code could run.
# The dual-mapped host is built but not run: qemu-user translates code once per address and
# never sees code written through a second address.
# Usage: aarch64.sh SCRATCH_DIR PCRE2_SOURCE_DIR
set -euo pipefail
scratch=$1
source=$2
here=$(cd "$(dirname "$0")" && pwd)
codeheap=$(dirname "$here")
jobs=$(((($(nproc) + 1) / 2)))
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
build=$scratch/build
pcre2=$scratch/pcre2

[ -x "$source/configure" ] || { echo "no PCRE2 source in $source: run scripts/setup.sh"; exit 1; }
rm -rf "$scratch"
mkdir -p "$pcre2"

cmake -S "$codeheap/aarch64" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$codeheap/aarch64/toolchain.cmake" >/dev/null
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 ||
  { tail -40 "$scratch/build.log"; exit 1; }
"${qemu[@]}" "$build/codeheap_tests" --gtest_brief=1
"${qemu[@]}" "$build/codeheap_host_tests_posix" --gtest_brief=1

(cd "$pcre2" && "$source/configure" --host=aarch64-linux-gnu --enable-jit --enable-pcre2-16 \
  --enable-pcre2-32 --disable-shared CPPFLAGS="-include codeheap/sljit.h -I$(dirname "$codeheap")" \
  LIBS="$build/libcodeheap_sljit.a $build/libcodeheap.a $build/libcodeheap_posix_host.a -lstdc++" \
  >configure.log 2>&1) || { tail -40 "$pcre2/config.log"; exit 1; }
make -C "$pcre2" -j "$jobs" pcre2_jit_test >"$pcre2/make.log" 2>&1 ||
  { tail -40 "$pcre2/make.log"; exit 1; }
file "$pcre2/pcre2_jit_test" | grep -q 'ARM aarch64' || { echo "pcre2_jit_test is not AArch64"; exit 1; }
report=$pcre2/report
CODEHEAP_SLJIT_REPORT=$report "${qemu[@]}" "$pcre2/pcre2_jit_test" | tee "$pcre2/jit_test.log"

field() {
  awk -v field="$1" '{ for (i = 2; i < NF; i += 2) if ($i == field) sum += $(i + 1) }
                     END { print sum + 0 }' "$report"
}
echo "codeheap report: $(cat "$report")"
[ "$(grep -c 'successfully passed' "$pcre2/jit_test.log")" -gt 0 ] || { echo "no suite passed"; exit 1; }
[ "$(field requests)" -gt 0 ] || { echo "the adapter served no allocation"; exit 1; }
[ "$(field failed)" = 0 ] || { echo "codeheap refused allocations"; exit 1; }
[ "$(field wx-checks)" -gt 0 ] || { echo "no mapping check ran"; exit 1; }
[ "$(field wx-mappings)" = 0 ] || { echo "writable and executable mappings"; exit 1; }
