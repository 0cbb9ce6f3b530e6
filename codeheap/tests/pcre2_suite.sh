#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# PCRE2's own test suites on codeheap. Installs codeheap into a scratch prefix, builds
# PCRE2 (8-, 16- and 32-bit libraries, shared, JIT on) three ways from Debian's source:
# stock, and with sljit's executable memory from codeheap through `-include codeheap/sljit.h`
# and pkg-config, once per host. On each codeheap build it runs RunTest (every test, with its
# JIT variants), pcre2_jit_test, RunGrepTest and pcre2_client.c (threads compiling at once,
# fork), with the adapter's report on. Passes only when every suite passes, RunTest passes as
# many tests as on stock, every JIT allocation came from codeheap (none refused, requests
# larger than a chunk among them) and no mapping was writable and executable whenever JIT
# code could run.
# Usage: pcre2_suite.sh CODEHEAP_BUILD_DIR SCRATCH_DIR PCRE2_SOURCE_DIR LIBDIR C_COMPILER
set -euo pipefail
build=$1
scratch=$2
source=$3
libdir=$4
cc=$5
here=$(cd "$(dirname "$0")" && pwd)
jobs=$((($(nproc) + 2) / 3)) # per build: the three builds run at once
prefix=$scratch/prefix

[ -x "$source/configure" ] || { echo "no PCRE2 source in $source: run scripts/setup.sh"; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig

# To standard error, which a command substitution does not swallow.
fail() {
  echo "$1" >&2
  [ -z "${2:-}" ] || tail -40 "$2" >&2
  exit 1
}

# build NAME [configure variables...]
build_pcre2() {
  local dir=$scratch/$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && "$source/configure" --enable-jit --enable-pcre2-16 --enable-pcre2-32 \
    --disable-static CC="$cc" "$@" >configure.log 2>&1) || fail "configure failed" "$dir/config.log"
  make -C "$dir" -j "$jobs" >"$dir/make.log" 2>&1 || fail "make failed" "$dir/make.log"
}

codeheap_build() {
  local host=$1
  build_pcre2 "$host" CPPFLAGS="-include codeheap/sljit.h $(pkg-config --cflags codeheap-sljit)" \
    LIBS="$(pkg-config --libs codeheap-sljit "codeheap-$host-host")"
}

runtest_passes() {
  local dir=$scratch/$1
  (cd "$dir" && srcdir=$source "$source/RunTest" >runtest.log 2>&1) ||
    fail "$1: RunTest failed" "$dir/runtest.log"
  grep -c '^  OK' "$dir/runtest.log"
}

# The counts that every process of a run appended to the report, summed.
report_field() {
  awk -v field="$2" '{ for (i = 2; i < NF; i += 2) if ($i == field) sum += $(i + 1) }
                     END { print sum + 0 }' "$1"
}
report_max() {
  awk -v field="$2" '{ for (i = 2; i < NF; i += 2) if ($i == field && $(i + 1) > max) max = $(i + 1) }
                     END { print max + 0 }' "$1"
}

build_pcre2 stock &
builds=($!)
for host in posix dualmap; do
  codeheap_build "$host" &
  builds+=($!)
done
for job in "${builds[@]}"; do
  wait "$job" || exit 1
done

stock_passes=$(runtest_passes stock)
for host in posix dualmap; do
  dir=$scratch/$host
  export CODEHEAP_SLJIT_REPORT=$dir/report
  passes=$(runtest_passes "$host")
  [ "$passes" = "$stock_passes" ] || fail "$host: RunTest passed $passes tests, stock $stock_passes"
  (cd "$dir" && ./pcre2_jit_test >jit_test.log 2>&1) ||
    fail "$host: pcre2_jit_test failed" "$dir/jit_test.log"
  jit_passes=$(grep -c 'successfully passed' "$dir/jit_test.log")
  (cd "$dir" && srcdir=$source "$source/RunGrepTest" >grep_test.log 2>&1) ||
    fail "$host: RunGrepTest failed" "$dir/grep_test.log"
  "$cc" -O2 -pthread -I"$dir/src" "$here/pcre2_client.c" -o "$dir/pcre2_client" \
    -L"$dir/.libs" -Wl,-rpath,"$dir/.libs" -lpcre2-8
  modes=(threads fork)
  [ "$host" = posix ] || modes+=(threads-while-running)
  for mode in "${modes[@]}"; do
    "$dir/pcre2_client" "$mode" || fail "$host: the client failed in mode $mode"
  done
  unset CODEHEAP_SLJIT_REPORT

  report=$dir/report
  requests=$(report_field "$report" requests)
  large=$(report_field "$report" large)
  refused=$(report_field "$report" failed)
  checks=$(report_field "$report" wx-checks)
  mappings=$(report_field "$report" wx-mappings)
  echo "$host: RunTest $passes tests OK (stock $stock_passes), pcre2_jit_test $jit_passes" \
    "suites passed, RunGrepTest passed, client passed (${modes[*]}); $requests JIT" \
    "allocations from" \
    "codeheap in $(wc -l <"$report") processes, $large larger than a chunk (largest" \
    "$(report_max "$report" largest) bytes), $refused refused; $mappings writable+executable" \
    "mappings in $checks checks"
  [ "$requests" -gt 0 ] || fail "$host: the adapter served no allocation"
  [ "$large" -gt 0 ] || fail "$host: no allocation larger than a chunk was made"
  [ "$refused" = 0 ] || fail "$host: codeheap refused $refused allocations"
  [ "$checks" -gt 0 ] || fail "$host: no mapping check ran"
  [ "$mappings" = 0 ] || fail "$host: writable and executable mappings while JIT code could run"
done
