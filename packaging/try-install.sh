#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the kit's four Debian packages on this machine with dpkg, checks what they
# put where, upgrades the module's package to a higher version, then removes and
# purges all four and checks that the machine is as before. Run by hand, as root: it
# changes the machine while it runs. Needs a machine where none of the four is
# installed. A packaged file that dpkg's path-exclude keeps out is a warning: on a
# machine that scripts/setup.sh prepared, those are the module's mac.so and mac.la.
# Usage: bash packaging/try-install.sh [DEB_DIR]   (default: builds them into build/debs)
# ok never fails, so "test && ok || fail" is an if-then-else here.
# shellcheck disable=SC2015
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || {
  echo "try-install.sh installs packages: run it as root" >&2
  exit 2
}
packages=(ravelin chunkmend libcodeheap-dev libmagickcore-6.q16hdri-6-macpaint)
module=${packages[3]}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
warnings=0
warn() {
  echo "WARNING: $*"
  warnings=$((warnings + 1))
}

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
# The path-exclude patterns of dpkg's configuration that PATH matches.
excluded_by() {
  local pattern
  while read -r pattern; do
    # shellcheck disable=SC2053 # the pattern is a glob
    [[ $1 == $pattern ]] && echo "$pattern"
  done < <(sed -n 's/^path-exclude=//p' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null)
  return 0
}
for package in "${packages[@]}"; do
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    echo "$package is already known to dpkg; remove it first" >&2
    exit 2
  fi
done

if [ $# -ge 1 ]; then
  built=("$1"/*.deb)
else
  echo "== building the packages"
  mapfile -t built < <(bash "$src/packaging/build-debs.sh")
fi
# The four, without their debug symbols.
mapfile -t debs < <(printf '%s\n' "${built[@]}" | grep -v -- '-dbgsym_')

# Everything dpkg manages, to compare after removal; /usr/local is never ours.
snapshot() {
  find /usr /etc -xdev -path /usr/local -prune -o -print | sort
  dpkg-divert --list | sort
}
before=$(snapshot)

purge_all() { dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
trap purge_all EXIT

echo "== dpkg -i"
dpkg -i "${debs[@]}"
for package in "${packages[@]}"; do
  installed "$package" && ok "$package installed" || fail "$package not installed"
done

echo "== diversions"
dpkg-divert --list "*/coders/mac.*"
moddir=$(dpkg -L "$module" | grep '/coders$')
check_diversions() {
  for file in mac.so mac.la; do
    local line="diversion of $moddir/$file to $moddir/$file.distrib by $module"
    [ "$(dpkg-divert --list "$moddir/$file")" = "$line" ] && ok "$line" ||
      fail "$file: $(dpkg-divert --list "$moddir/$file")"
    if [ -e "$moddir/$file.distrib" ]; then
      ok "the distribution's $file waits as $file.distrib"
    elif [ -n "$(excluded_by "$moddir/$file")" ]; then
      echo "note: the distribution's $file was never unpacked: dpkg's path-exclude $(excluded_by "$moddir/$file")"
    else
      fail "the distribution's $file is neither unpacked nor excluded"
    fi
  done
}
check_diversions

echo "== programs, thumbnailer entry, manual pages"
for program in ravelin chunkmend; do
  [ "$(command -v $program)" = /usr/bin/$program ] && ok "$program on PATH: /usr/bin/$program" ||
    fail "$program on PATH: $(command -v $program || echo none)"
  page=$(man -w $program 2>&1) && ok "man -w $program: $page" || fail "man -w $program: $page"
done
entry=/usr/share/thumbnailers/ravelin.thumbnailer
grep -qx 'TryExec=/usr/bin/ravelin' $entry && grep -q '^Exec=/usr/bin/ravelin ' $entry &&
  ok "$entry: $(grep '^Exec=' $entry)" || fail "$entry: $(grep 'Exec=' $entry)"
work=$(mktemp -d)
ravelin -s 64 "$src/thumbnailer/samples/landscape.jpg" "$work/thumb.png" && [ -s "$work/thumb.png" ] &&
  ok "ravelin made a thumbnail" || fail "ravelin made no thumbnail"
chunkmend <"$src/chunkmend/samples/damaged-itxt.png" >"$work/mended.png" && [ -s "$work/mended.png" ] &&
  ok "chunkmend filtered the damaged sample" || fail "chunkmend wrote nothing"
rm -rf "$work"

echo "== installed files"
for package in "${packages[@]}"; do
  while read -r path; do
    [ -d "$path" ] && continue
    if [ -e "$path" ]; then
      ok "$package: $path"
    elif [ -n "$(excluded_by "$path")" ]; then
      # As on every machine that scripts/setup.sh prepared: MagickCore's mac.so and mac.la
      # are kept off the disk for the tests, the module package's too.
      warn "$package: $path was not unpacked: dpkg's path-exclude $(excluded_by "$path") keeps it out on this machine (scripts/setup.sh sets it for the tests), so MagickCore cannot use it here"
    else
      fail "$package: $path missing"
    fi
  done < <(dpkg -L "$package" | grep '^/')
done

echo "== upgrade: $module to a higher version"
# The same package under a higher version: dpkg runs the upgrade paths of both scripts.
work=$(mktemp -d)
dpkg-deb -R "$(printf '%s\n' "${debs[@]}" | grep "/${module}_")" "$work/tree"
sed -i 's/^Version: .*/&+1/' "$work/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/tree" "$work/next.deb" >/dev/null
dpkg -i "$work/next.deb"
rm -rf "$work"
version=$(dpkg-query -W -f='${Version}' "$module")
[[ $version == *+1 ]] && installed "$module" && ok "$module upgraded to $version" ||
  fail "$module after the upgrade: $version"
check_diversions

echo "== dpkg --remove, then --purge"
dpkg --remove "${packages[@]}"
dpkg-divert --list "*/coders/mac.*" | grep -q . && fail "diversions left after remove" ||
  ok "no diversions after remove"
# Packages without conffiles or postrm are purged by the removal itself.
known=()
for package in "${packages[@]}"; do
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    echo "after remove: $package: $(dpkg-query -W -f='${Status}' "$package")"
    known+=("$package")
  fi
done
[ "${#known[@]}" -eq 0 ] || dpkg --purge "${known[@]}"
for package in "${packages[@]}"; do
  dpkg-query -W "$package" >/dev/null 2>&1 && fail "$package still known to dpkg" ||
    ok "$package gone"
done
left=$(diff <(echo "$before") <(snapshot) || true)
[ -z "$left" ] && ok "files and diversions as before" || fail "changed on the machine: $left"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures, $warnings warnings"
  exit 1
fi
echo "try-install: all clean, $warnings warnings"
