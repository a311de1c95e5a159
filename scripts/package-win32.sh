#!/usr/bin/env bash
# Builds a Windows release package, cross-built with mingw-w64 in Release and
# stripped:
#   scripts/package-win32.sh [win32|win64]     (default win32)
# writes dist/ktimage-<version>-<arch>.zip and beside it its SHA-256
# (ktimage-<version>-<arch>.zip.sha256, as sha256sum prints it). Everything
# lies in one folder, ktimage-<version>-<arch>/:
#   bin/ktimage.dll        with its version resource
#   bin/ktimage.exe        the ktimage tool, linking bin/ktimage.dll, with a
#                          version resource and a manifest
#   include/ktimage.h
#   lib/libktimage.dll.a   import library for MinGW
#   lib/ktimage.def        the exports
#   lib/ktimage.lib        import library for MSVC (llvm-dlltool)
#   lib/cmake/ktimage/     CMake package: find_package(ktimage) -> ktImage::ktimage
#   lib/pkgconfig/ktimage.pc
#   examples/              decode_file.c, file_stream.h and a CMakeLists.txt
#   README-windows.txt     for Windows developers (CR LF)
#   README.md              the library's README
#   VERSIONS.txt           the versions of everything bundled
#   licenses/              one notice per line of cmake/win32-notices.txt, the
#                          full licence texts they refer to, libwebp's PATENTS
# The static libraries come from the prefix that `scripts/test-platforms.sh
# <arch>` builds (build-<arch>/deps/prefix), from the Debian source packages
# of the installed versions; it is built through that script when missing or
# out of date. A prefix whose versions differ from the installed packages
# (its sources could not be fetched at those versions) makes the script fail.
# Environment: KT_JOBS (parallel jobs, default nproc), KT_WIN_DEPS (a ready
# dependency prefix; skips the rebuild check), KT_BUILD_DIR (the build folder,
# default build-<arch>-release), KT_DIST (output folder,
# default dist), KT_DEPS_MISMATCH=warn (write a zip even when the versions
# differ, marked so in VERSIONS.txt: for tests only), KT_REPRODUCE_CHECK=1
# (relink and repack, and fail unless the second zip is identical).
# The last line printed is the path of the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/deps.sh

arch=${1:-win32}
case $arch in
  win32) MINGW=i686-w64-mingw32 debian_arch=i686 dlltool_machine=i386 bits=32 cpu=x86
    toolchain=$root/cmake/toolchain-mingw-i686.cmake ;;
  win64) MINGW=x86_64-w64-mingw32 debian_arch=x86-64 dlltool_machine=i386:x86-64 bits=64 cpu=x64
    toolchain=$root/cmake/toolchain-mingw-x86_64.cmake ;;
  *) echo "usage: scripts/package-win32.sh [win32|win64]" >&2; exit 2 ;;
esac

jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}
dist=${KT_DIST:-$root/dist}
build=${KT_BUILD_DIR:-$root/build-$arch-release}
notices=$root/cmake/win32-notices.txt
templates=$root/cmake/windows-package
# Commit time: the zip's time stamps, and SOURCE_DATE_EPOCH for the tools
# that stamp their output.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

# Lines of the notice table: NAME|PACKAGE|BINARIES|ARCHIVES|WHAT, blanks
# trimmed, @ARCH@ made the Debian name of the target (i686, x86-64).
notice_rows() {
  sed -e 's/#.*//' -e 's/[[:space:]]*|[[:space:]]*/|/g' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    -e "s/@ARCH@/$debian_arch/g" "$notices" | grep -v '^$'
}

# ---- packages ---------------------------------------------------------------
# The compilers and tools, plus every package whose copyright file is shipped.
mapfile -t notice_packages < <(notice_rows | cut -d'|' -f2)
kt_install_deps
kt_install_packages "g++-mingw-w64-$debian_arch" "binutils-mingw-w64-$debian_arch" llvm zip \
  "${notice_packages[@]}"

# ---- the dependency prefix ----------------------------------------------------
deps=${KT_WIN_DEPS:-${KT_WIN32_DEPS:-}}
if [ -z "$deps" ]; then
  scripts/test-platforms.sh "$arch-deps"
  deps=$root/build-$arch/deps/prefix
fi
[ -f "$deps/lib/libpng.a" ] && [ -f "$deps/versions.txt" ] ||
  { echo "no static Windows libraries (or no versions.txt) in $deps" >&2; exit 1; }

# Every bundled library is the installed Debian version, security updates
# included. versions.txt: NAME|SOURCE|BUILT|PACKAGE|INSTALLED AT BUILD TIME.
mismatch=0
while IFS='|' read -r name src built package _; do
  now=$(dpkg-query -W -f='${source:Version}' "$package:$(dpkg --print-architecture)" 2>/dev/null ||
    dpkg-query -W -f='${source:Version}' "$package")
  if [ "$built" != "$now" ]; then
    echo "WARNING: $name: the Windows build has $src $built, the installed $package is $now" >&2
    mismatch=1
  fi
done <"$deps/versions.txt"
if [ $mismatch -ne 0 ] && [ "${KT_DEPS_MISMATCH:-}" != warn ]; then
  echo "the Windows dependencies differ from the installed packages: no release zip" >&2
  echo "(rebuild them with scripts/test-platforms.sh $arch-deps once their sources are available)" >&2
  exit 1
fi

# ---- Release build --------------------------------------------------------------
# CLI11 and nlohmann-json are header-only: copies of just their headers and
# CMake packages, so the cross compiler never sees the rest of /usr/include.
header_only=$build/header-only
mkdir -p "$header_only/include" "$header_only/share/cmake"
for d in CLI nlohmann; do
  rm -rf "$header_only/include/$d"
  cp -a "/usr/include/$d" "$header_only/include/"
done
for d in CLI11 nlohmann_json; do
  rm -rf "$header_only/share/cmake/$d"
  cp -a "/usr/share/cmake/$d" "$header_only/share/cmake/"
done

echo "== configure $build (Release)"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DKTIMAGE_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release \
  -DKTIMAGE_BUILD_TESTS=OFF -DKTIMAGE_BUILD_TOOLS=ON \
  -DCLI11_DIR="$header_only/share/cmake/CLI11" \
  -Dnlohmann_json_DIR="$header_only/share/cmake/nlohmann_json" >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log" >&2; exit 1; }
echo "== build"
# The linker stamps the DLL's export table with SOURCE_DATE_EPOCH: binaries
# left from another commit are linked again.
rm -f "$build/ktimage.dll" "$build/tools/ktimage.exe"
cmake --build "$build" -j"$jobs" --target ktimage ktimage_cli

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
tool=$build/tools/ktimage.exe
[ -f "$tool" ] || { echo "the tool was not built (no $tool)" >&2; exit 1; }
top=ktimage-$version-$arch

# The archives CMake put on a binary's link line (the .a files named by path;
# import libraries and CMake's own archive of the objects aside).
linked_archives() {  # linked_archives TARGET_DIR
  cat "$1/link.txt" "$1"/linkLibs.rsp 2>/dev/null | tr ' ' '\n' | tr -d '"' |
    grep '/[^/]*\.a$' | grep -v -e '\.dll\.a$' -e 'CMakeFiles/' | sed 's|.*/||' | sort -u | tr '\n' ' ' || true
}
dll_archives=$(linked_archives "$build/CMakeFiles/ktimage.dir")
exe_archives=$(linked_archives "$build/tools/CMakeFiles/ktimage_cli.dir")

# The notice table and the link lines agree: every archive linked into a
# binary has a line naming it for that binary, and every line that names
# archives for a binary has one of them linked into it. An archive marked
# with a trailing ? is optional (a dependency the build may leave out): its
# line is dropped when no binary links it.
check_notices() {  # check_notices BINARY "ARCHIVES"
  local binary=$1 linked=$2
  [ -n "$linked" ] || { echo "no library archives found on the link line of $binary" >&2; return 1; }
  notice_rows | awk -F'|' -v linked="$linked" -v b="$binary" -v table="$notices" '
    BEGIN { n = split(linked, a, " "); for (i = 1; i <= n; i++) named[a[i]] = 0 }
    index(", " $3 ",", " " b ",") && $4 != "-" {
      k = split($4, names, " "); hit = 0; optional = 1
      for (i = 1; i <= k; i++) {
        name = names[i]
        if (name ~ /\?$/) sub(/\?$/, "", name); else optional = 0
        if (name in named) { named[name] = 1; hit = 1 }
      }
      if (!hit && !optional) { print table ": " $1 " is given for " b ", which links none of " $4 > "/dev/stderr"; bad = 1 }
    }
    END {
      for (x in named) if (!named[x]) { print b " links " x ", which no line of " table " names for it" > "/dev/stderr"; bad = 1 }
      exit bad
    }'
}
check_notices ktimage.dll "$dll_archives"
check_notices ktimage.exe "$exe_archives"

# The rows that apply to this build: optional archives that nothing links
# drop their row.
shipped_rows() {
  notice_rows | awk -F'|' -v linked="$dll_archives $exe_archives" '
    BEGIN { n = split(linked, a, " "); for (i = 1; i <= n; i++) have[a[i]] = 1 }
    {
      if ($4 == "-") { print; next }
      k = split($4, names, " "); keep = 0
      for (i = 1; i <= k; i++) { name = names[i]; opt = sub(/\?$/, "", name); if (!opt || (name in have)) keep = 1 }
      if (keep) print
    }'
}

# ---- the package tree ------------------------------------------------------------
crlf() { sed 's/\r*$/\r/'; }
installed_version() { dpkg-query -W -f='${Version}\n' "$1" | sed -n 1p; }

# stage DIR: lays out the package under DIR/$top.
stage() {
  local s=$1/$top
  rm -rf "$1"
  mkdir -p "$s/bin" "$s/include" "$s/lib/cmake/ktimage" "$s/lib/pkgconfig" "$s/licenses" "$s/examples"
  $MINGW-strip --strip-unneeded -o "$s/bin/ktimage.dll" "$build/ktimage.dll"
  $MINGW-strip --strip-all -o "$s/bin/ktimage.exe" "$tool"
  cp api/ktimage.h "$s/include/"
  cp "$build/libktimage.dll.a" "$s/lib/"

  # The linker's list of exports, named for the DLL, must be the seventeen.
  { echo "LIBRARY ktimage.dll"; cat "$build/ktimage.def"; } >"$s/lib/ktimage.def"
  if ! diff <(sort tests/exports.txt) \
      <(awk '/^EXPORTS/ {on=1; next} on && NF {print $1}' "$s/lib/ktimage.def" | sort) >&2; then
    echo "ktimage.def: exports differ from tests/exports.txt (< expected, > found)" >&2
    return 1
  fi
  # Names in the .def are the C names; for i386 the tool adds the leading
  # underscore of the symbols and imports by the undecorated name.
  llvm-dlltool -m "$dlltool_machine" -d "$s/lib/ktimage.def" -l "$s/lib/ktimage.lib"

  cp "$templates/ktimageConfig.cmake" "$s/lib/cmake/ktimage/"
  sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/${version%%.*}/g" -e "s/@BITS@/$bits/g" \
    -e "s/@SIZEOF_VOID_P@/$((bits / 8))/g" "$templates/ktimageConfigVersion.cmake.in" \
    >"$s/lib/cmake/ktimage/ktimageConfigVersion.cmake"
  sed "s/@VERSION@/$version/g" "$templates/ktimage.pc.in" >"$s/lib/pkgconfig/ktimage.pc"
  cp examples/decode_file.c examples/file_stream.h "$s/examples/"
  cp "$templates/examples-CMakeLists.txt" "$s/examples/CMakeLists.txt"

  sed -e "s/@VERSION@/$version/g" -e "s/@BITS@/$bits/g" -e "s/@CPU@/$cpu/g" -e "s/@ARCH@/$arch/g" \
    -e "s/@MINGW@/$MINGW/g" cmake/README-windows.txt | crlf >"$s/README-windows.txt"
  cp README.md "$s/README.md"

  local commit
  commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
  {
    echo "ktImage $version for $bits-bit Windows ($cpu), commit $commit"
    echo
    echo "Libraries linked into the binaries, each built from the Debian source"
    echo "package of the version installed on the build machine (security updates"
    echo "included):"
    echo
    local shipped
    shipped=" $(shipped_rows | cut -d'|' -f1 | tr '\n' ' ')"
    while IFS='|' read -r name src built package installed; do
      # A dependency this build does not link (an optional one) is left out.
      case $shipped in *" $name "*) ;; *) continue ;; esac
      if [ "$built" = "$installed" ]; then
        printf '  %s %s (Debian source package %s)\n' "$name" "$built" "$src"
      else
        printf '  %s %s (Debian source package %s) -- NOT the installed %s: its source was not available\n' \
          "$name" "$built" "$src" "$installed"
      fi
    done <"$deps/versions.txt"
    echo
    echo "Compiler, runtime and header-only parts:"
    echo
    printf '  %s %s\n' "mingw-w64-$debian_arch-dev" "$(installed_version "mingw-w64-$debian_arch-dev")"
    printf '  %s %s\n' "gcc-mingw-w64-$debian_arch-posix-runtime" \
      "$(installed_version "gcc-mingw-w64-$debian_arch-posix-runtime")"
    printf '  %s %s\n' libcli11-dev "$(installed_version libcli11-dev)"
    printf '  %s %s\n' nlohmann-json3-dev "$(installed_version nlohmann-json3-dev)"
  } | crlf >"$s/VERSIONS.txt"

  {
    echo "Third-party notices of ktImage $version for Windows"
    echo
    echo "Each NAME.txt file here holds the copyright and licence notice of one"
    echo "library that is linked or compiled into a binary of this package, as"
    echo "shipped by Debian (its copyright file); the licence texts those notices"
    echo "name are here in full beside them (GPL-3.txt, LGPL-2.1.txt, ...)."
    echo "libwebp-PATENTS.txt is the patent grant that comes with libwebp."
    echo
    while IFS='|' read -r name package binaries archives what; do
      echo "$name.txt ($binaries)"
      echo "    $what"
    done < <(shipped_rows)
  } | crlf >"$s/licenses/README.txt"

  local texts=() t
  while IFS='|' read -r name package binaries archives what; do
    local copyright=/usr/share/doc/$package/copyright
    [ -s "$copyright" ] || { echo "no notice for $name: missing $copyright" >&2; return 1; }
    # One line per installed architecture: the first is enough.
    local pkg_version source_package
    pkg_version=$(installed_version "$package")
    source_package=$(dpkg-query -W -f='${source:Package}\n' "$package" | sed -n 1p)
    # Debian's notices point at /usr/share/common-licenses; those texts come
    # along, and the notices point at them instead.
    mapfile -t -O "${#texts[@]}" texts < <(grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' \
      "$copyright" | sed 's|.*/||' | sort -u)
    {
      echo "$name, in $binaries"
      echo "$what"
      echo
      echo "Notice from the Debian package $package $pkg_version (source package"
      echo "$source_package), its copyright file:"
      echo
      echo "------------------------------------------------------------------------------"
      sed 's|/usr/share/common-licenses/\([A-Za-z0-9.+-]*[A-Za-z0-9]\)|licenses\\\1.txt|g' "$copyright"
    } | crlf >"$s/licenses/$name.txt"
  done < <(shipped_rows)
  for t in $(printf '%s\n' "${texts[@]}" | sort -u); do
    [ -s "/usr/share/common-licenses/$t" ] || { echo "no licence text /usr/share/common-licenses/$t" >&2; return 1; }
    crlf <"/usr/share/common-licenses/$t" >"$s/licenses/$t.txt"
  done
  [ -s "$deps/share/licenses/libwebp-PATENTS.txt" ] || { echo "no libwebp PATENTS in $deps" >&2; return 1; }
  crlf <"$deps/share/licenses/libwebp-PATENTS.txt" >"$s/licenses/libwebp-PATENTS.txt"
}

# make_zip DIR ZIP: sorted entries, one time stamp (the last commit's) and no
# extra attributes, so that the zip depends on the files only.
make_zip() {
  find "$1" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$2"
  (cd "$1" && find "$top" | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$2")
}

echo "== stage $build/stage"
stage "$build/stage"
mkdir -p "$dist"
zip_path=$dist/$top.zip
make_zip "$build/stage" "$zip_path"

# Two builds of one commit must give the same zip: the binaries are linked
# and stripped again (after the clock has moved on) and repacked.
if [ "${KT_REPRODUCE_CHECK:-}" = 1 ]; then
  echo "== reproducibility: relink, restage, compare"
  sleep 1
  rm -f "$build/ktimage.dll" "$tool"
  cmake --build "$build" -j"$jobs" --target ktimage ktimage_cli >/dev/null
  stage "$build/stage2"
  make_zip "$build/stage2" "$build/second.zip"
  if ! cmp "$zip_path" "$build/second.zip"; then
    (cd "$build" && for f in $(cd stage && find . -type f); do
      cmp -s "stage/$f" "stage2/$f" || echo "differs: $f ($(cmp -l "stage/$f" "stage2/$f" 2>/dev/null | wc -l) bytes)"
    done) >&2
    echo "two builds of one commit gave different zips" >&2
    exit 1
  fi
  rm -rf "$build/stage2" "$build/second.zip"
  echo "identical"
fi

(cd "$dist" && sha256sum "$top.zip" >"$top.zip.sha256")
echo "== $(unzip -Z1 "$zip_path" | grep -vc '/$') files, $(stat -c %s "$zip_path") bytes"
unzip -Zl "$zip_path" | grep -v '/$' | awk 'NF >= 9 && $1 ~ /^-/ {print "   " $4 "\t" $NF}'
echo "$zip_path"
