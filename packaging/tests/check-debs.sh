#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the source and binary packages twice (packaging/build-debs.sh, in two folders) and
# checks them without installing anything on this machine: the two builds' .debs are
# identical, lintian, every package's files and debug symbols, control fields and
# maintainer scripts, the thumbnailer entry against the packaged program and its
# Recommends, the packaged module read through MagickCore's own loader from a copy of the
# unpacked package, and the module package's diversions through install, upgrade and
# removal by dpkg in a private root.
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
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
build_tree=$scratch/kit-$version/debian/build
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_tree/CMakeCache.txt"; }
libdir=/usr/$(cache_value CMAKE_INSTALL_LIBDIR)
moddir=$(cache_value MAC_CODER_INSTALL_DIR)
[[ $moddir = /* ]] || moddir=/usr/$moddir
deb_of() { echo "$scratch/$1"_*.deb; }

ravelin=ravelin
chunkmend=chunkmend
codeheap=libcodeheap-dev
module=libmagickcore-6.q16hdri-6-macpaint
magickcore=libmagickcore-6.q16hdri-6

echo "== a second build, elsewhere, makes the same packages"
again=$scratch/again
bash "$src/packaging/build-debs.sh" "$again" >/dev/null
[ "$(cd "$scratch" && ls ./*.deb)" = "$(cd "$again" && ls ./*.deb)" ] ||
  fail "the two builds made different sets of packages"
for deb in "$scratch"/*.deb; do
  cmp -s "$deb" "$again/${deb##*/}" || fail "${deb##*/} differs between two builds"
done

echo "== lintian"
lintian --fail-on error,warning,info,pedantic --display-info --pedantic \
  "$scratch/kit_${version}_$(dpkg --print-architecture).changes" 2>/dev/null ||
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
/usr/bin/ravelin-cache
/usr/bin/ravelin-service
/usr/share/dbus-1/services/org.freedesktop.thumbnails.Cache1.service
/usr/share/dbus-1/services/org.freedesktop.thumbnails.Thumbnailer1.service
/usr/share/man/man1/ravelin-cache.1.gz
/usr/share/man/man1/ravelin-service.1.gz
/usr/share/man/man1/ravelin.1.gz
/usr/share/thumbnailers/ravelin.thumbnailer
EOF
expect_files $chunkmend <<EOF
/usr/bin/chunkmend
/usr/share/man/man1/chunkmend.1.gz
EOF
expect_files $codeheap <<EOF
/usr/include/codeheap/CodeAlloc.h
/usr/include/codeheap/DualMapHost.h
/usr/include/codeheap/llvm.h
/usr/include/codeheap/sljit.h
$libdir/cmake/codeheap/codeheap-config-version.cmake
$libdir/cmake/codeheap/codeheap-config.cmake
$libdir/cmake/codeheap/codeheap-targets-none.cmake
$libdir/cmake/codeheap/codeheap-targets.cmake
$libdir/libcodeheap.a
$libdir/libcodeheap_dualmap_host.a
$libdir/libcodeheap_llvm.a
$libdir/libcodeheap_posix_host.a
$libdir/libcodeheap_sljit.a
$libdir/pkgconfig/codeheap-dualmap-host.pc
$libdir/pkgconfig/codeheap-llvm.pc
$libdir/pkgconfig/codeheap-posix-host.pc
$libdir/pkgconfig/codeheap-sljit.pc
$libdir/pkgconfig/codeheap.pc
EOF
expect_files $module <<EOF
$moddir/mac.so
$moddir/mac.la
$moddir/pntg.la
EOF

echo "== debug symbols"
# Every ELF file of a package is stripped, and its -dbgsym package holds the debug file of
# its build ID.
for package in $ravelin $chunkmend $module; do
  files=$scratch/files-$package
  rm -rf "$files"
  dpkg-deb -x "$(deb_of "$package")" "$files"
  debug_files=$(dpkg-deb -c "$(deb_of "$package-dbgsym")" | awk '{ print substr($6, 2) }')
  while read -r elf; do
    id=$(readelf -n "$elf" | sed -n 's/^ *Build ID: //p')
    grep -qx "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_files" ||
      fail "$package-dbgsym lacks the debug file of ${elf#"$files"}"
    ! readelf -S "$elf" | grep -qF .debug_info || fail "${elf#"$files"} is not stripped"
  done < <(find "$files" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' sh {} \; -print)
done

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
# The .pc files link the C++ runtime.
field_matches $codeheap Depends '(^|, )libstdc\+\+-[0-9]+-dev(,|$)'
field_matches $module Section '^libs$'
field_matches $module Depends "(^|, )$magickcore \\(>= "
depends=$(dpkg-deb -f "$(deb_of $module)" Depends)
[ "$(grep -oE "(^|, )$magickcore[ ,]" <<<"$depends," | wc -l)" -eq 1 ] ||
  fail "$module: Depends names $magickcore more than once: $depends"
# Any other upstream x.y.z than the one whose number names the coder folder.
field_matches $module Breaks "(^|, )$magickcore \\(<< [0-9]+:6\\.9\\.11~\\)(,|$)"
field_matches $module Breaks "(^|, )$magickcore \\(>= [0-9]+:6\\.9\\.12~\\)(,|$)"
# The programs serve any architecture; the library and the module install for several.
field_matches $ravelin Multi-Arch '^foreign$'
field_matches $chunkmend Multi-Arch '^foreign$'
field_matches $codeheap Multi-Arch '^same$'
field_matches $module Multi-Arch '^same$'
# The loaders of the types that the thumbnailer entry claims beyond GdkPixbuf's own.
for loader in heif-gdk-pixbuf libavif-gdk-pixbuf librsvg2-common webp-pixbuf-loader; do
  field_matches $ravelin Recommends "(^|, )$loader(,|$)"
done
for package in $ravelin $chunkmend $codeheap $module; do
  field_matches "$package" Description '^[a-zA-Z].{10,70}'$'\n'' [^ ]'
  field_matches "$package" Source '^kit$'
done

echo "== maintainer scripts"
control_files() { dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -t | grep -v '/$' | sort | xargs; }
for package in $ravelin $chunkmend $codeheap $ravelin-dbgsym $chunkmend-dbgsym $module-dbgsym; do
  [ "$(control_files "$package")" = "./control ./md5sums" ] ||
    fail "$package has control files $(control_files "$package")"
done
[ "$(control_files $module)" = "./control ./md5sums ./postrm ./preinst" ] ||
  fail "$module has control files $(control_files $module)"

unpacked=$scratch/unpacked
rm -rf "$unpacked"
for package in $ravelin $module; do
  dpkg-deb -x "$(deb_of "$package")" "$unpacked"
done

echo "== thumbnailer entry"
entry=$unpacked/usr/share/thumbnailers/ravelin.thumbnailer
grep -qx 'TryExec=/usr/bin/ravelin' "$entry" || fail "entry: $(grep TryExec "$entry")"
grep -q '^Exec=/usr/bin/ravelin ' "$entry" || fail "entry: $(grep '^Exec' "$entry")"
listed_twice=$(sed -n 's/^MimeType=//p' "$entry" | tr ';' '\n' | sort | uniq -d | xargs)
[ -z "$listed_twice" ] || fail "entry lists more than once: $listed_twice"
[ -x "$unpacked/usr/bin/ravelin" ] || fail "the package lacks the program its entry names"
for type in image/heif image/avif image/webp image/svg+xml; do
  grep -q "^MimeType=\(.*;\)\?$type;" "$entry" || fail "entry does not claim $type"
done
"$unpacked/usr/bin/ravelin-cache" --help | grep -q -- '--dry-run' ||
  fail "the packaged ravelin-cache does not run"

echo "== D-Bus activation files"
for name in Thumbnailer1 Cache1; do
  service=$unpacked/usr/share/dbus-1/services/org.freedesktop.thumbnails.$name.service
  grep -qx "Name=org.freedesktop.thumbnails.$name" "$service" &&
    grep -qx 'Exec=/usr/bin/ravelin-service' "$service" || fail "$service: $(cat "$service")"
done
"$unpacked/usr/bin/ravelin-service" --version | grep -q '^ravelin-service ' ||
  fail "the packaged ravelin-service does not run"

echo "== module read through MagickCore from the package"
for descriptor in mac.la pntg.la; do
  grep -qxF "libdir='$moddir'" "$unpacked$moddir/$descriptor" ||
    fail "$descriptor: $(grep libdir= "$unpacked$moddir/$descriptor")"
done
# The loader opens the mac.so in the folder that mac.la names, if there is one there, and
# only else the one beside mac.la: a module installed in this machine's coder folder
# would be read instead of the package's. So the descriptors are read from a copy of the
# package's coder folder that names itself; the module line below proves which was read.
coders=$scratch/coders
rm -rf "$coders" && cp -r "$unpacked$moddir" "$coders"
sed -i "s|^libdir=.*|libdir='$coders'|" "$coders"/*.la
if shown=$(MAGICK_CODER_MODULE_PATH=$coders "$build_tree/coders/macshow" \
  "$src/coders/samples/sample.mac" "$scratch/sample.pbm"); then
  grep -qxF "module:   $coders/mac.so" <<<"$shown" || fail "loaded: $shown"
  grep -qxF "geometry: 576x720, depth 1" <<<"$shown" || fail "read: $shown"
else
  fail "MagickCore could not read the sample with the packaged module"
fi
# By the .pntg extension alone, through pntg.la, with MagickCore's own identify.
cp "$src/coders/samples/sample.mac" "$scratch/sample.pntg"
identified=$(MAGICK_CODER_MODULE_PATH=$coders identify-im6.q16hdri -regard-warnings \
  "$scratch/sample.pntg" 2>&1) || true
[[ $identified == *" PNTG 576x720 "* ]] || fail "identify sample.pntg: $identified"

echo "== module package in a private dpkg root, over a stand-in for $magickcore"
# This machine's dpkg on a root and database of its own. The maintainer scripts run
# outside a chroot with DPKG_ROOT set, which dpkg-divert follows; the coder folder is
# included again against this machine's path-exclude.
root=$scratch/root
rm -rf "$root" && mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
private_dpkg() {
  dpkg --root="$root" --force-script-chrootless --force-not-root --force-depends \
    --log=/dev/null --path-include="$moddir/*" "$@" >"$scratch/dpkg.log" 2>&1 ||
    fail "dpkg $*: $(cat "$scratch/dpkg.log")"
}
# A package named like the distribution's MagickCore whose mac.so and mac.la name
# their version.
stand_in() {
  local tree=$scratch/stand-in
  rm -rf "$tree" && mkdir -p "$tree/DEBIAN" "$tree$moddir"
  for file in mac.so mac.la; do echo "$file $1" >"$tree$moddir/$file"; done
  printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: %s\nDescription: %s\n' \
    $magickcore "$1" "$(dpkg --print-architecture)" "kit <kit@example.org>" stand-in \
    >"$tree/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$tree" "$scratch/stand-in.deb" >/dev/null
  echo "$scratch/stand-in.deb"
}
# The coder folder's files: "ours" for the packaged module's, else their content.
coders_hold() {
  local expected=$1 file held=""
  for file in "$root$moddir"/*; do
    if cmp -s "$file" "$unpacked$moddir/${file##*/}"; then
      held+="${file##*/}: ours; "
    else
      held+="${file##*/}: $(cat "$file"); "
    fi
  done
  [ "$held" = "$expected" ] || fail "the coder folder holds \"$held\", expected \"$expected\""
}
old=$(dpkg-query -W -f='${Version}' $magickcore)
private_dpkg -i "$(stand_in "$old")"
private_dpkg -i "$(deb_of $module)"
coders_hold "mac.la: ours; mac.la.distrib: mac.la $old; mac.so: ours; mac.so.distrib: mac.so $old; pntg.la: ours; "
private_dpkg -i "$(deb_of $module)" # an upgrade to the same version
coders_hold "mac.la: ours; mac.la.distrib: mac.la $old; mac.so: ours; mac.so.distrib: mac.so $old; pntg.la: ours; "
private_dpkg -i "$(stand_in "$old+1")" # the distribution's update goes aside too
coders_hold "mac.la: ours; mac.la.distrib: mac.la $old+1; mac.so: ours; mac.so.distrib: mac.so $old+1; pntg.la: ours; "
private_dpkg --remove $module
coders_hold "mac.la: mac.la $old+1; mac.so: mac.so $old+1; "
[ -z "$(DPKG_ROOT=$root dpkg-divert --list)" ] || fail "diversions left: $(DPKG_ROOT=$root dpkg-divert --list)"
private_dpkg --purge $module
# The diversions went at the removal: the purge finds none to remove, and says so nowhere.
! grep -i diversion "$scratch/dpkg.log" || fail "the purge speaks of diversions"

[ "$failures" -eq 0 ] || exit 1
echo "all packages check out"
