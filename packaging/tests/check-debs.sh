#!/usr/bin/env bash
# Builds the Debian packages into SCRATCH and checks them without installing
# anything: lintian, every package's files, control fields and maintainer scripts,
# the thumbnailer entry against the packaged program, and the packaged module read
# through MagickCore's own loader straight from the unpacked package.
# Usage: check-debs.sh SCRATCH
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(realpath -m "$1")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

bash "$src/packaging/build-debs.sh" "$scratch" >/dev/null
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$scratch/tree/CMakeCache.txt"; }
libdir=/usr/$(cache_value CMAKE_INSTALL_LIBDIR)
moddir=$(cache_value MAC_CODER_MODULE_DIR)
deb_of() { echo "$scratch/$1"_*.deb; }

ravelin=ravelin
chunkmend=chunkmend
codeheap=libcodeheap-dev
module=libmagickcore-6.q16hdri-6-macpaint
magickcore=libmagickcore-6.q16hdri-6

echo "== lintian"
lintian --fail-on error,warning,info,pedantic --info --pedantic "$scratch"/*.deb ||
  fail "lintian reports tags"

echo "== files"
# The regular files of a package, against the list on standard input.
expect_files() {
  local package=$1 docs
  docs=$(printf '/usr/share/doc/%s/%s\n' "$package" copyright "$package" changelog.gz)
  if ! diff -u <( (cat; echo "$docs") | sort) \
    <(dpkg-deb -c "$(deb_of "$package")" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort); then
    fail "$package: files differ from the list (-expected +packaged)"
  fi
}
expect_files $ravelin <<EOF
/usr/bin/ravelin
/usr/share/man/man1/ravelin.1.gz
/usr/share/thumbnailers/ravelin.thumbnailer
EOF
expect_files $chunkmend <<EOF
/usr/bin/chunkmend
/usr/share/man/man1/chunkmend.1.gz
/usr/share/lintian/overrides/chunkmend
EOF
expect_files $codeheap <<EOF
/usr/include/CodeAlloc.h
$libdir/libcodeheap.a
$libdir/libcodeheap_posix_host.a
EOF
expect_files $module <<EOF
$moddir/mac.so
$moddir/mac.la
EOF

echo "== control fields"
# field_matches PACKAGE FIELD REGEX
field_matches() {
  local value
  value=$(dpkg-deb -f "$(deb_of "$1")" "$2")
  [[ $value =~ $3 ]] || fail "$1: $2 is \"$value\", expected to match $3"
}
field_matches $ravelin Section '^graphics$'
field_matches $ravelin Depends 'libgdk-pixbuf-2\.0-0 \(>= '
field_matches $ravelin Depends 'libglib2\.0-0 \(>= '
field_matches $chunkmend Section '^graphics$'
field_matches $chunkmend Depends 'zlib1g \(>= '
field_matches $codeheap Section '^libdevel$'
field_matches $codeheap Depends '^$'
field_matches $module Section '^libs$'
built_against=$(dpkg-query -W -f='${Version}' $magickcore | sed 's/[.+~]/\\&/g')
field_matches $module Depends "(^|, )$magickcore \\(>= $built_against\\)"
field_matches $module Depends "(^|, )$magickcore \\(<< [0-9]+:6\\.9\\.12~\\)"
for package in $ravelin $chunkmend $codeheap $module; do
  field_matches $package Description '^[a-zA-Z].{10,70}'$'\n'' [^ ]'
  field_matches $package Source '^kit$'
done

echo "== maintainer scripts"
control_files() { dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -t | grep -v '/$' | sort | xargs; }
for package in $ravelin $chunkmend $codeheap; do
  [ "$(control_files $package)" = "./control ./md5sums" ] ||
    fail "$package has control files $(control_files $package)"
done
[ "$(control_files $module)" = "./control ./md5sums ./postrm ./preinst" ] ||
  fail "$module has control files $(control_files $module)"

# Runs the module's scripts for every action with a dpkg-divert that only records.
scripts=$scratch/control
rm -rf "$scripts" && dpkg-deb -e "$(deb_of $module)" "$scripts"
mkdir -p "$scripts/bin"
printf '#!/bin/sh\necho "dpkg-divert $*" >>"%s/calls"\n' "$scripts" >"$scripts/bin/dpkg-divert"
chmod +x "$scripts/bin/dpkg-divert"
diversion() { # add|remove FILE
  echo "dpkg-divert --package $module --$1 --rename --divert $moddir/$2.distrib $moddir/$2"
}
expect_calls() { # SCRIPT ACTION, expected calls on standard input
  local expected
  expected=$(cat)
  rm -f "$scripts/calls" && touch "$scripts/calls"
  PATH="$scripts/bin:$PATH" sh "$scripts/$1" "$2" 2.0 || fail "$1 $2 exits with status $?"
  [ "$(cat "$scripts/calls")" = "$expected" ] ||
    fail "$1 $2 calls: $(cat "$scripts/calls"); expected: $expected"
}
for action in install upgrade; do
  expect_calls preinst $action <<<"$(diversion add mac.so; diversion add mac.la)"
done
expect_calls preinst abort-upgrade </dev/null
for action in remove purge abort-install; do
  expect_calls postrm $action <<<"$(diversion remove mac.so; diversion remove mac.la)"
done
for action in upgrade failed-upgrade abort-upgrade disappear; do
  expect_calls postrm $action </dev/null
done

unpacked=$scratch/unpacked
rm -rf "$unpacked"
for package in $ravelin $module; do
  dpkg-deb -x "$(deb_of $package)" "$unpacked"
done

echo "== thumbnailer entry"
entry=$unpacked/usr/share/thumbnailers/ravelin.thumbnailer
grep -qx 'TryExec=/usr/bin/ravelin' "$entry" || fail "entry: $(grep TryExec "$entry")"
grep -q '^Exec=/usr/bin/ravelin ' "$entry" || fail "entry: $(grep '^Exec' "$entry")"
[ -x "$unpacked/usr/bin/ravelin" ] || fail "the package lacks the program its entry names"

echo "== module read through MagickCore from the unpacked package"
grep -qxF "libdir='$moddir'" "$unpacked$moddir/mac.la" ||
  fail "mac.la: $(grep libdir= "$unpacked$moddir/mac.la")"
# The loader opens the mac.so that mac.la names in its install folder if there is one
# there, else the one beside mac.la. Our machines keep that folder empty (a dpkg
# path-exclude), so this reads the unpacked module; the module line below proves it.
if shown=$(MAGICK_CODER_MODULE_PATH=$unpacked$moddir "$scratch/tree/coders/macshow" \
  "$src/coders/samples/sample.mac" "$scratch/sample.pbm"); then
  grep -qxF "module:   $unpacked$moddir/mac.so" <<<"$shown" || fail "loaded: $shown"
  grep -qxF "geometry: 576x720, depth 1" <<<"$shown" || fail "read: $shown"
else
  fail "MagickCore could not read the sample with the unpacked module"
fi

[ "$failures" -eq 0 ] || exit 1
echo "all packages check out"
