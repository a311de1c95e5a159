#!/usr/bin/env bash
# Builds the Windows release package, cross-built with mingw-w64 in Release
# and stripped, and writes dist/ktimage-<version>-win32.zip (the version is the
# CMake project version):
#   bin/ktimage.dll        with its version resource
#   bin/ktimage.exe        the ktimage tool, linking bin/ktimage.dll
#   include/ktimage.h
#   lib/libktimage.dll.a   import library for MinGW
#   lib/ktimage.def        the exports
#   lib/ktimage.lib        import library for MSVC (llvm-dlltool)
#   README-windows.txt
#   licenses/              one notice per line of cmake/win32-notices.txt
# The static libpng, libjpeg-turbo, giflib and zlib come from the prefix that
# `scripts/test-platforms.sh win32` builds (build-win32/deps/prefix); it is
# built through that script when missing or out of date.
# Environment: KT_JOBS (parallel jobs, default nproc), KT_WIN32_DEPS (a ready
# dependency prefix; skips the check), KT_DIST (output folder, default dist).
# The last line printed is the path of the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/deps.sh

jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}
dist=${KT_DIST:-$root/dist}
MINGW=i686-w64-mingw32
build=$root/build-win32-release
stage=$build/stage
notices=$root/cmake/win32-notices.txt

# Lines of the notice table: NAME|PACKAGE|BINARIES|ARCHIVES|WHAT, blanks trimmed.
notice_rows() {
  sed -e 's/#.*//' -e 's/[[:space:]]*|[[:space:]]*/|/g' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    "$notices" | grep -v '^$'
}

# ---- packages ---------------------------------------------------------------
# The compilers and tools, plus every package whose copyright file is shipped.
mapfile -t notice_packages < <(notice_rows | cut -d'|' -f2)
kt_install_deps
kt_install_packages g++-mingw-w64-i686 binutils-mingw-w64-i686 llvm zip "${notice_packages[@]}"

# ---- the dependency prefix ----------------------------------------------------
deps=${KT_WIN32_DEPS:-}
if [ -z "$deps" ]; then
  scripts/test-platforms.sh win32-deps
  deps=$root/build-win32/deps/prefix
fi
[ -f "$deps/lib/libpng.a" ] || { echo "no static Windows libraries in $deps" >&2; exit 1; }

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
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DKTIMAGE_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=Release \
  -DKTIMAGE_BUILD_TESTS=OFF -DKTIMAGE_BUILD_TOOLS=ON \
  -DCLI11_DIR="$header_only/share/cmake/CLI11" \
  -Dnlohmann_json_DIR="$header_only/share/cmake/nlohmann_json" >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log" >&2; exit 1; }
echo "== build"
cmake --build "$build" -j"$jobs" --target ktimage ktimage_cli

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
tool=$(find "$build/tools" -maxdepth 1 -name ktimage.exe | head -1)
[ -n "$tool" ] || { echo "the tool was not built (no $build/tools/ktimage.exe)" >&2; exit 1; }

# The notice table and the link lines agree: every library archive that CMake
# put on a binary's link line (the .a files named by path; import libraries
# and CMake's own archive of the objects aside) has a line naming it for that
# binary, and every line that names archives for a binary has one of them
# linked into it.
check_notices() {  # check_notices BINARY TARGET_DIR
  local binary=$1 dir=$2 linked
  linked=$(cat "$dir/link.txt" "$dir"/linkLibs.rsp 2>/dev/null | tr ' ' '\n' | tr -d '"' |
    grep '/[^/]*\.a$' | grep -v -e '\.dll\.a$' -e 'CMakeFiles/' | sed 's|.*/||' | sort -u | tr '\n' ' ' || true)
  [ -n "$linked" ] || { echo "no library archives found on the link line of $binary in $dir" >&2; return 1; }
  notice_rows | awk -F'|' -v linked="$linked" -v b="$binary" -v table="$notices" '
    BEGIN { n = split(linked, a, " "); for (i = 1; i <= n; i++) named[a[i]] = 0 }
    index(", " $3 ",", " " b ",") && $4 != "-" {
      k = split($4, names, " "); hit = 0
      for (i = 1; i <= k; i++) if (names[i] in named) { named[names[i]] = 1; hit = 1 }
      if (!hit) { print table ": " $1 " is given for " b ", which links none of " $4 > "/dev/stderr"; bad = 1 }
    }
    END {
      for (x in named) if (!named[x]) { print b " links " x ", which no line of " table " names for it" > "/dev/stderr"; bad = 1 }
      exit bad
    }'
}
check_notices ktimage.dll "$build/CMakeFiles/ktimage.dir"
check_notices ktimage.exe "$build/tools/CMakeFiles/ktimage_cli.dir"

# ---- the package tree ------------------------------------------------------------
echo "== stage $stage"
rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/include" "$stage/lib" "$stage/licenses"
$MINGW-strip --strip-unneeded -o "$stage/bin/ktimage.dll" "$build/ktimage.dll"
$MINGW-strip --strip-all -o "$stage/bin/ktimage.exe" "$tool"
cp api/ktimage.h "$stage/include/"
cp "$build/libktimage.dll.a" "$stage/lib/"

# The linker's list of exports, named for the DLL, must be the seventeen.
{ echo "LIBRARY ktimage.dll"; cat "$build/ktimage.def"; } >"$stage/lib/ktimage.def"
if ! diff <(sort tests/exports.txt) \
    <(awk '/^EXPORTS/ {on=1; next} on && NF {print $1}' "$stage/lib/ktimage.def" | sort) >&2; then
  echo "ktimage.def: exports differ from tests/exports.txt (< expected, > found)" >&2
  exit 1
fi
# Names in the .def are the C names; for i386 the tool adds the leading
# underscore of the symbols and imports by the undecorated name.
llvm-dlltool -m i386 -d "$stage/lib/ktimage.def" -l "$stage/lib/ktimage.lib"

# Text files for Windows editors: CRLF line ends.
crlf() { sed 's/\r*$/\r/'; }
sed "s/@VERSION@/$version/g" cmake/README-windows.txt | crlf >"$stage/README-windows.txt"

{
  echo "Third-party notices of ktImage $version for Windows"
  echo
  echo "Each file here holds the copyright and licence notice of one library"
  echo "that is linked or compiled into a binary of this package, as shipped"
  echo "by Debian (its copyright file)."
  echo
  while IFS='|' read -r name package binaries archives what; do
    echo "$name.txt ($binaries)"
    echo "    $what"
  done < <(notice_rows)
} | crlf >"$stage/licenses/README.txt"

while IFS='|' read -r name package binaries archives what; do
  copyright=/usr/share/doc/$package/copyright
  [ -s "$copyright" ] || { echo "no notice for $name: missing $copyright" >&2; exit 1; }
  # One line per installed architecture: the first is enough.
  pkg_version=$(dpkg-query -W -f='${Version}\n' "$package" | sed -n 1p)
  source_package=$(dpkg-query -W -f='${source:Package}\n' "$package" | sed -n 1p)
  {
    echo "$name, in $binaries"
    echo "$what"
    echo
    echo "Notice from the Debian package $package $pkg_version (source package"
    echo "$source_package), /usr/share/doc/$package/copyright:"
    echo
    echo "------------------------------------------------------------------------------"
    cat "$copyright"
  } | crlf >"$stage/licenses/$name.txt"
done < <(notice_rows)

# ---- the zip ---------------------------------------------------------------------
# Sorted entries, one time stamp (the last commit's) and no extra attributes,
# so that two zips of one commit differ only where the binaries do (the
# linker stamps each build with its time).
stamp=$(git log -1 --format=%cI 2>/dev/null || date -u +%Y-%m-%dT%H:%M:%SZ)
find "$stage" -exec touch -d "$stamp" {} +
mkdir -p "$dist"
zip_path=$dist/ktimage-$version-win32.zip
rm -f "$zip_path"
(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$zip_path")
echo "== $(unzip -Z1 "$zip_path" | wc -l) files, $(stat -c %s "$zip_path") bytes"
echo "$zip_path"
