#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, from Debian's packages only, everything the kit's build, tests, demo and
# benchmarks need. Idempotent: makes no apt call when nothing is missing.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format clang-tidy
  # libraries the deliverables build against
  zlib1g-dev libglib2.0-dev libgdk-pixbuf-2.0-dev libmagickcore-6.q16hdri-dev
  # tests and benchmarks
  googletest libgtest-dev libbenchmark-dev libpng-dev
  libglib2.0-bin shared-mime-info gvfs gvfs-backends dbus dbus-bin dbus-daemon binutils
  hyperfine libvips-tools
  # codeheap's JIT tests and benchmarks: a real code generator (asmjit)
  libasmjit-dev
  # Debian packages (debian/, packaging/)
  dpkg-dev   # dpkg-buildpackage, dpkg-source (also for `apt-get source`)
  debhelper  # dh with the cmake buildsystem, compat 13
  lintian    # checks every package
  file       # codeheap's AArch64 test checks what it cross-built with it
  man-db     # man -w in packaging/try-install.sh
  # ravelin: the SVG loader its tests read drawings with
  librsvg2-common
  # ravelin: the desktop thumbnail service its end-to-end test runs it through, and that
  # ravelin-service is measured against
  tumbler
  # ravelin-service: gdbus-codegen makes its interfaces' introspection data
  libglib2.0-dev-bin
  # ravelin: cjpeg, for the progressive JPEG of its benchmark
  libjpeg-turbo-progs
  # ravelin confines itself with seccomp; its tests run it nested under bubblewrap
  libseccomp-dev bubblewrap
  # the mac coder's cross-check: netpbm's MacPaint encoder and decoder, and real pictures
  netpbm adwaita-icon-theme
  # the mac coder read and written through MagickCore's own programs (identify, stream,
  # convert), and an independent MacBinary II reader for its writer (hcopy -m into HFS)
  imagemagick-6.q16hdri hfsutils
  # codeheap's PCRE2 suite: PCRE2 builds with its shipped configure, a C compiler and make
  make
  # ravelin: third-party GdkPixbuf loaders its thumbnails are checked with, the encoders that
  # make their test and benchmark files, and tmux to read ravelin-cache's progress line
  heif-gdk-pixbuf libavif-gdk-pixbuf webp-pixbuf-loader libheif-examples webp tmux
  # codeheap: LLVM's MCJIT/ORC for its memory manager, and the AArch64 cross build run under qemu
  llvm-14-dev g++-aarch64-linux-gnu qemu-user
)

# MagickCore's own MacPaint coder (mac.so, mac.la) stays off the disk, so that only the module
# built here answers for MAC and PNTG in the tests and the demo; every other format works as
# on any machine. Every quantum variant is covered: other packages pull in the non-HDRI
# library too. The same two paths of our mac package are kept out as well (dpkg filters by
# path, whoever ships it).
coder_dir_glob='/usr/lib/x86_64-linux-gnu/*/modules-Q*/coders'
exclude_file=/etc/dpkg/dpkg.cfg.d/kit-no-magick-coders
exclusions=$(printf 'path-exclude=%s/%s\n' "$coder_dir_glob" mac.so "$coder_dir_glob" mac.la)
if [ "$(cat "$exclude_file" 2>/dev/null)" != "$exclusions" ]; then
  mkdir -p "$(dirname "$exclude_file")"
  echo "$exclusions" >"$exclude_file"
  # The distribution's, unpacked before the exclusion existed. Only now: later files there
  # are our own, put by `cmake --install` or by our package (which diverts the names).
  shopt -s nullglob
  for file in $coder_dir_glob/mac.so $coder_dir_glob/mac.la; do
    [ -n "$(dpkg-divert --listpackage "$file")" ] || rm -f -- "$file"
  done
  shopt -u nullglob
fi

# codeheap's PCRE2 suite builds PCRE2 from Debian's source package: a deb-src entry for the
# main archive, in a file of its own, copied at run time from the machine's own deb entry
# (every stanza but the security one, with Types: deb-src).
src_list=/etc/apt/sources.list.d/kit-debian-src.sources
if [ ! -s "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /Types: deb/ && !/-security/ { sub(/Types: deb/, "Types: deb-src"); print }' \
    /etc/apt/sources.list.d/debian.sources >"$src_list"
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Coder modules that an earlier set-up kept off the disk (all of them, then) come back: the
# packages that own a missing one are unpacked again, less the two excluded above.
missing_coders=()
while read -r owner path; do
  case $path in */mac.so | */mac.la) continue ;; esac
  [ -e "$path" ] || missing_coders+=("$owner")
done < <(dpkg-query -S "$coder_dir_glob/*" 2>/dev/null | sed -E 's|^([^:,]+).*: (/.*)$|\1 \2|')
if [ "${#missing_coders[@]}" -gt 0 ]; then
  mapfile -t missing_coders < <(printf '%s\n' "${missing_coders[@]}" | sort -u)
  echo "setup: unpacking MagickCore's coder modules again (${missing_coders[*]})"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --reinstall --no-install-recommends "${missing_coders[@]}" >/dev/null
fi

# PCRE2 10.42's source, unpacked once into a cache outside the repository; the update
# fetches the source index that the entry above adds.
pcre2_source_cache=/var/cache/kit/pcre2
if [ ! -f "$pcre2_source_cache/pcre2-10.42/RunTest" ]; then
  echo "setup: fetching PCRE2's source package"
  apt-get update -qq
  rm -rf "$pcre2_source_cache"
  mkdir -p "$pcre2_source_cache"
  # The cache is root's: apt's unprivileged download user could not write there.
  # 10.42-1 when the archive still has it, else the release's current 10.42 revision.
  (cd "$pcre2_source_cache" &&
    { apt-get source -qq -o APT::Sandbox::User=root pcre2=10.42-1 >/dev/null 2>&1 ||
      apt-get source -qq -o APT::Sandbox::User=root pcre2 >/dev/null; })
fi
