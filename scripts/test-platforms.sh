#!/usr/bin/env bash
# Builds the library and runs the whole test suite on the other targets:
#   linux-i386  32-bit Linux (i386 multiarch, -m32)          -> build-i386/
#   win32       the 32-bit Windows DLL (mingw-w64), tested
#               under Wine                                    -> build-win32/
#   win64       the 64-bit Windows DLL (x86_64 mingw-w64),
#               tested under wine64 in a win64 prefix         -> build-win64/
# Usage: scripts/test-platforms.sh [linux-i386] [win32] [win64]   (default: all)
#        scripts/test-platforms.sh win32-deps|win64-deps   only a Windows dependency
#                                               prefix (used by scripts/package-win32.sh)
#
# Installs what it needs with apt-get (as root, or through sudo), so it runs
# on a fresh Debian machine and again on the same one. The static Windows
# builds of zlib, libpng, libjpeg-turbo, giflib, libwebp, libdeflate and
# GoogleTest are made from Debian's source packages, at the versions of the
# installed Linux packages, into build-winNN/deps/ and kept there for later
# runs.
# Ends with one line per target giving the time of each step.
# Environment: KT_JOBS (parallel jobs, default nproc), KT_BUILD_TYPE (default
# RelWithDebInfo). Sourced with KT_PLATFORMS_LIB=1 (scripts/bench-wine.sh), it
# only defines its functions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/deps.sh

jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}
build_type=${KT_BUILD_TYPE:-RelWithDebInfo}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux-i386 win32 win64)
for t in "${targets[@]}"; do
  case $t in linux-i386|win32|win64|win32-deps|win64-deps) ;; *) echo "unknown target: $t (linux-i386, win32, win64)" >&2; exit 2 ;; esac
done

# ---- step timing and the summary ------------------------------------------
summary=()
current_target=""
current_steps=""
current_step=""

step() {  # step NAME COMMAND...: runs one step of the current target, timed
  current_step=$1
  shift
  echo "== [$current_target] $current_step"
  local t0=$SECONDS
  "$@"
  current_steps+=" $current_step $((SECONDS - t0))s,"
  current_step=""
}
begin_target() { current_target=$1; current_steps=""; target_t0=$SECONDS; }
end_target() {
  summary+=("$(printf '%-11s passed:%s total %ss' "$current_target" "$current_steps" $((SECONDS - target_t0)))")
  current_target=""
}
print_summary() {
  local rc=$?
  echo
  echo "== platform summary"
  local line
  for line in "${summary[@]}"; do echo "$line"; done
  if [ -n "$current_target" ]; then
    printf '%-11s FAILED in step %s:%s after %ss\n' "$current_target" "${current_step:-?}" \
      "$current_steps" $((SECONDS - target_t0))
  fi
  [ $rc -eq 0 ] || echo "== test-platforms FAILED (exit $rc)"
  exit $rc
}
[ -n "${KT_PLATFORMS_LIB:-}" ] || trap print_summary EXIT

# ---- helpers ----------------------------------------------------------------
logs=$root/build-platform-logs
mkdir -p "$logs"

# quiet LOG COMMAND...: runs a chatty command into a log, shown only on failure.
quiet() {
  local log=$logs/$1
  shift
  # A plain subshell (not part of || or if) keeps set -e working inside.
  set +e
  ( set -e; "$@" ) >"$log" 2>&1
  local rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 80 "$log" >&2
    echo "failed (exit $rc): $*; full log: $log" >&2
  fi
  return $rc
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Compares the defined exports with tests/exports.txt. Args: label, file with
# the names found.
check_export_names() {
  local label=$1 found=$2
  if ! diff <(sort tests/exports.txt) <(sort "$found") >/dev/null; then
    echo "$label: exports differ from tests/exports.txt (< expected, > found):" >&2
    diff <(sort tests/exports.txt) <(sort "$found") >&2 || true
    return 1
  fi
  echo "$label: exactly the $(wc -l <tests/exports.txt) exports"
}

# ---- 32-bit Linux -------------------------------------------------------------
I386_PACKAGES=("${KT_I386_PACKAGES[@]}" libgtest-dev:i386 file)

i386_install() {
  kt_install_deps
  kt_add_arch i386
  kt_install_packages "${I386_PACKAGES[@]}"
}
i386_configure() {
  quiet i386-configure.log cmake -S . -B build-i386 -DKTIMAGE_BUILD_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-linux-i386.cmake" -DCMAKE_BUILD_TYPE="$build_type"
}
i386_build() {
  cmake --build build-i386 -j"$jobs"
  # The 32-bit library must really be 32-bit.
  file -L build-i386/libktimage.so | grep -q 'ELF 32-bit.*Intel 80386' ||
    { echo "build-i386/libktimage.so is not an i386 ELF object" >&2; return 1; }
}
i386_test() { ctest --test-dir build-i386 --output-on-failure -j"$jobs"; }

run_linux_i386() {
  begin_target linux-i386
  step install quiet i386-install.log i386_install
  step configure i386_configure
  step build i386_build
  step test i386_test
  end_target
}

# ---- Windows DLLs (32-bit and 64-bit) --------------------------------------------
# Both targets share every step; win_arch sets what differs. The 32-bit DLL
# is the main target (and has the stack alignment host); the 64-bit one gets
# the same suite, tool and package checks.
WIN_COMMON_PACKAGES=(nasm dpkg-dev file googletest wine wine32:i386)
# The Windows dependencies: NAME:BINARY_PACKAGE, built from the Debian source
# package of exactly the installed version of BINARY_PACKAGE.
WIN_DEPS=(zlib:zlib1g-dev libpng:libpng-dev libjpeg-turbo:libjpeg62-turbo-dev giflib:libgif-dev
  libwebp:libwebp-dev libdeflate:libdeflate-dev)

win_arch() {  # win_arch win32|win64
  win_target=$1
  case $1 in
    win32)
      MINGW=i686-w64-mingw32
      win_packages=(g++-mingw-w64-i686)
      win_toolchain=$root/cmake/toolchain-mingw-i686.cmake
      win_pe='PE32 executable \(DLL\).*Intel 80386'
      win_wine=/usr/lib/wine/wine
      ;;
    win64)
      MINGW=x86_64-w64-mingw32
      win_packages=(g++-mingw-w64-x86-64 wine64)
      win_toolchain=$root/cmake/toolchain-mingw-x86_64.cmake
      win_pe='PE32\+ executable \(DLL\).*x86-64'
      win_wine=/usr/lib/wine/wine64
      ;;
  esac
  win_build=$root/build-$1
  deps=$win_build/deps
  prefix=$deps/prefix
  package_check=$win_build/package-check
}

# Wine in the target's own prefix (a win32 or a win64 one), headless, with
# no Mono or Gecko installer prompts on the first start.
wine_env() {
  export WINEPREFIX=$win_build/wineprefix WINEARCH=$win_target WINEDEBUG=-all
  export WINELOADER=$win_wine WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
}
wine() { "$win_wine" "$@"; }

# The installed Debian version of each dependency: lines NAME|SOURCE|VERSION|PACKAGE.
win_dep_versions() {
  local item name package arch
  arch=$(dpkg --print-architecture)
  for item in "${WIN_DEPS[@]}"; do
    name=${item%%:*} package=${item#*:}
    dpkg-query -W -f="$name|\${source:Package}|\${source:Version}|$package\n" "$package:$arch" 2>/dev/null ||
      dpkg-query -W -f="$name|\${source:Package}|\${source:Version}|$package\n" "$package"
  done
}

win_install() {
  kt_install_deps
  kt_add_arch i386
  local item dev=()
  for item in "${WIN_DEPS[@]}"; do dev+=("${item#*:}"); done
  kt_install_packages "${WIN_COMMON_PACKAGES[@]}" "${win_packages[@]}" "${dev[@]}"
  # The Windows dependencies are built from the installed versions: bring
  # them up to the archive's (security updates included), as the Linux build
  # links them.
  # Every installed architecture of a package moves together (the i386
  # ones of the linux-i386 target too), or apt would remove the others.
  local stale=() p installed candidate native
  native=$(dpkg --print-architecture)
  for p in "${dev[@]}"; do
    installed=$(dpkg-query -W -f='${Version}' "$p:$native" 2>/dev/null || true)
    candidate=$(apt-cache policy "$p:$native" | sed -n 's/^ *Candidate: //p')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && [ "$installed" != "$candidate" ]; then
      mapfile -t -O "${#stale[@]}" stale < <(dpkg-query -W -f='${binary:Package}\n' "$p" 2>/dev/null)
    fi
  done
  if [ ${#stale[@]} -gt 0 ]; then
    echo "== upgrading to the archive's versions: ${stale[*]}"
    kt_apt install -y -qq --no-install-recommends "${stale[@]}"
  fi
  # Source packages come from a deb-src copy of the system's sources.
  local src_list=/etc/apt/sources.list.d/ktimage-deb-src.sources
  local old_list=/etc/apt/sources.list.d/ktimage-deb-src.list
  if [ ! -f "$src_list" ] && [ ! -f "$old_list" ]; then
    local system_list=/etc/apt/sources.list.d/debian.sources
    if [ -f "$system_list" ]; then
      echo "== adding $src_list"
      sed -E 's/^Types:.*/Types: deb-src/' "$system_list" | as_root tee "$src_list" >/dev/null
    elif grep -qE '^deb ' /etc/apt/sources.list 2>/dev/null; then
      echo "== adding $old_list"
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | as_root tee "$old_list" >/dev/null
    else
      echo "no apt sources (debian.sources or sources.list) to copy deb-src entries from" >&2
      return 1
    fi
    kt_apt update -qq
  fi
}

# The dependency prefix is rebuilt only when this recipe, the toolchain or an
# installed dependency version changes; the stamp holds a hash of them.
deps_stamp() {
  { sed -n '/^# ---- deps recipe begin/,/^# ---- deps recipe end/p' "$root/scripts/test-platforms.sh"
    cat "$win_toolchain" "$root/cmake/toolchain-mingw-common.cmake"
    win_dep_versions; } | sha256sum | cut -d' ' -f1
}

# ---- deps recipe begin
# fetch_source SOURCE VERSION: downloads and unpacks SOURCE at VERSION into
# the current folder and prints the version it got. When the archive no
# longer serves that version (a mirror without the security pool's sources),
# the newest version it does serve is taken instead, with a warning: the
# package step then refuses to make a release zip from it.
fetch_source() {
  local src=$1 want=$2 v got=""
  # The wanted version first, then the others the lists name, newest first
  # (one package's versions share their epoch, so a version sort orders them).
  for v in "$want" $(apt-cache showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' |
      grep -vxF "$want" | sort -u -V -r); do
    if apt-get source --download-only -qq "$src=$v" >&2 ||
       { [ "$v" = "$want" ] && kt_apt update -qq >&2 && apt-get source --download-only -qq "$src=$v" >&2; }; then
      got=$v
      break
    fi
    echo "warning: the archive does not serve the source of $src $v" >&2
  done
  [ -n "$got" ] || { echo "no source of $src can be fetched" >&2; return 1; }
  local dsc
  dsc=$(ls "${src}_${got#*:}.dsc")
  dpkg-source -x --no-check "$dsc" >&2
  # The unpacked tree must be the version that was asked for.
  local dir
  dir=$(find . -maxdepth 1 -type d -name "$src-*" | head -1)
  [ "$(sed -n 's/^Version: //p' "$dsc")" = "$got" ] &&
    [ "$(cd "$dir" && dpkg-parsechangelog -S Version)" = "$got" ] ||
    { echo "$src: the unpacked source is not version $got" >&2; return 1; }
  [ "$got" = "$want" ] || echo "WARNING: $src built from $got, but $want is installed" >&2
  echo "$got"
}

win_deps() {
  local stamp
  stamp=$(deps_stamp)
  if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ]; then
    echo "cached: $prefix"
    return 0
  fi
  rm -rf "$deps"
  mkdir -p "$deps/src" "$prefix/lib" "$prefix/include" "$prefix/share/licenses"
  local log=$deps/deps.log
  local toolchain="-DCMAKE_TOOLCHAIN_FILE=$win_toolchain"
  local common=(-G "Unix Makefiles" "$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)
  # A plain subshell (not part of || or if) so that set -e stops it at the
  # first failing command.
  set +e
  (
    set -euo pipefail
    cd "$deps/src"
    # versions.txt: NAME|SOURCE|BUILT VERSION|INSTALLED PACKAGE|INSTALLED VERSION
    : >"$prefix/versions.txt"
    while IFS='|' read -r name src version package; do
      echo "-- apt-get source $src=$version ($package)"
      built=$(fetch_source "$src" "$version")
      echo "$name|$src|$built|$package|$version" >>"$prefix/versions.txt"
    done < <(win_dep_versions)
    src_dir() { find . -maxdepth 1 -type d -name "$1-*" | head -1; }
    zlib_src=$(src_dir zlib)
    jpeg_src=$(src_dir libjpeg-turbo)
    png_src=$(src_dir libpng1.6)
    gif_src=$(src_dir giflib)
    webp_src=$(src_dir libwebp)
    deflate_src=$(src_dir libdeflate)
    [ -n "$zlib_src" ] && [ -n "$jpeg_src" ] && [ -n "$png_src" ] && [ -n "$gif_src" ] &&
      [ -n "$webp_src" ] && [ -n "$deflate_src" ]

    echo "-- zlib ($zlib_src): the library sources archived"
    mkdir -p build-zlib
    for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
        inflate inftrees trees uncompr zutil; do
      $MINGW-gcc-posix -O2 -c "$zlib_src/$f.c" -I"$zlib_src" -o "build-zlib/$f.o"
    done
    $MINGW-ar rcs "$prefix/lib/libz.a" build-zlib/*.o
    cp "$zlib_src/zlib.h" "$zlib_src/zconf.h" "$prefix/include/"

    echo "-- libjpeg-turbo ($jpeg_src): static, SIMD through nasm"
    cmake -S "$jpeg_src" -B build-jpeg "${common[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
      -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
      -DCMAKE_ASM_NASM_COMPILER=nasm
    cmake --build build-jpeg -j"$jobs" --target jpeg-static
    cp build-jpeg/libjpeg.a "$prefix/lib/"
    cp build-jpeg/jconfig.h "$jpeg_src"/jpeglib.h "$jpeg_src"/jmorecfg.h "$jpeg_src"/jerror.h \
      "$prefix/include/"

    echo "-- libpng ($png_src): static, against the zlib above"
    cmake -S "$png_src" -B build-png "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
      -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF -DPNG_BUILD_ZLIB=OFF \
      -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
      -DSKIP_INSTALL_EXECUTABLES=ON -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON
    cmake --build build-png -j"$jobs"
    cmake --install build-png

    echo "-- giflib ($gif_src): library sources archived"
    mkdir -p build-gif
    for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
      $MINGW-gcc-posix -O2 -c "$gif_src/$f.c" -I"$gif_src" -o "build-gif/$f.o"
    done
    $MINGW-ar rcs "$prefix/lib/libgif.a" build-gif/*.o
    cp "$gif_src/gif_lib.h" "$prefix/include/"

    echo "-- libwebp ($webp_src): static decoder, encoder and demuxer, no tools, no threads"
    cmake -S "$webp_src" -B build-webp "${common[@]}" -DBUILD_SHARED_LIBS=OFF \
      -DWEBP_USE_THREAD=OFF -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF \
      -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
      -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF \
      -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF
    cmake --build build-webp -j"$jobs"
    cmake --install build-webp
    # The patent grant that comes with libwebp goes into the package.
    cp "$webp_src/PATENTS" "$prefix/share/licenses/libwebp-PATENTS.txt"

    echo "-- libdeflate ($deflate_src): static, through its Makefile"
    make -C "$deflate_src" -j"$jobs" CC="$MINGW-gcc-posix" AR="$MINGW-ar" CFLAGS=-O2 \
      libdeflatestatic.lib
    cp "$deflate_src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
    cp "$deflate_src/libdeflate.h" "$prefix/include/"

    echo "-- GoogleTest (/usr/src/googletest)"
    cmake -S /usr/src/googletest -B build-gtest "${common[@]}" -DBUILD_GMOCK=ON \
      -DINSTALL_GTEST=ON
    cmake --build build-gtest -j"$jobs"
    cmake --install build-gtest
  ) >"$log" 2>&1
  local rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "dependency build failed; log: $log" >&2
    return 1
  fi
  grep -e '^WARNING' -e '^warning' "$log" >&2 || true
  # The sources are not needed once the prefix is built.
  rm -rf "$deps/src"
  echo "$stamp" >"$prefix/.stamp"
  echo "built: $prefix"
  sed 's/^/  /' "$prefix/versions.txt"
}
# ---- deps recipe end

win_configure() {
  # Every program and the DLL land in build-winNN/ itself, so the tests find
  # ktimage.dll beside them under Wine.
  quiet $win_target-configure.log cmake -S . -B "$win_build" -DKTIMAGE_BUILD_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$win_toolchain" \
    -DKTIMAGE_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$win_build" -DCMAKE_CROSSCOMPILING_EMULATOR="$win_wine"
}

# The DLL is self-contained and exports exactly the seventeen functions,
# undecorated (plain cdecl names, no _name or name@N), plus an import library.
win_check_dll() {
  local dll=$win_build/ktimage.dll dump
  [ -f "$dll" ] || { echo "missing $dll" >&2; return 1; }
  [ -f "$win_build/libktimage.dll.a" ] || { echo "missing import library libktimage.dll.a" >&2; return 1; }
  file "$dll" | grep -Eq "$win_pe" ||
    { echo "$dll is not the right DLL for $win_target: $(file -b "$dll")" >&2; return 1; }
  dump=$(mktemp)
  $MINGW-objdump -p "$dll" >"$dump"
  local imports
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$dump" | sort -u | tr '\n' ' ')
  if [ "$imports" != "KERNEL32.dll msvcrt.dll " ]; then
    echo "ktimage.dll imports [$imports], want only KERNEL32.dll and msvcrt.dll" >&2
    rm -f "$dump"
    return 1
  fi
  echo "ktimage.dll imports: $imports"
  # Names listed under "[Ordinal/Name Pointer] Table" of the export section.
  awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[[:space:]]*\[/ {print $NF; next} on {on=0}' \
    "$dump" >"$dump.names"
  rm -f "$dump"
  local rc=0
  check_export_names ktimage.dll "$dump.names" || rc=1
  rm -f "$dump.names"
  return $rc
}

win_build_step() {
  cmake --build "$win_build" -j"$jobs"
  win_check_dll
  # What a host needs, in one place: the DLL, its import library, the header.
  rm -rf "$win_build/dist"
  mkdir -p "$win_build/dist"
  cp "$win_build/ktimage.dll" "$win_build/libktimage.dll.a" "$root/api/ktimage.h" "$win_build/dist/"
  echo "host files: $win_build/dist/{ktimage.dll,libktimage.dll.a,ktimage.h}"
}

# Makes the target's Wine prefix when it is missing and starts one
# wineserver for the programs that follow (stop it with wineserver -k).
wine_start() {
  wine_env
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "-- wineboot -i (new $win_target prefix $WINEPREFIX)"
    wine wineboot.exe -i >/dev/null 2>&1 || true
    # The registry reaches the disk only when the wineserver exits.
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot did not create $WINEPREFIX" >&2; return 1; }
  fi
  # One wineserver for the whole run instead of one per program. The first
  # program also starts Wine's background services, which would inherit its
  # output pipes and keep CTest waiting, so they are started here, apart.
  wineserver -p
  wine cmd /c exit >/dev/null 2>&1 </dev/null ||
    { wineserver -k || true; echo "wine cannot run programs in $WINEPREFIX" >&2; return 1; }
}

win_test() {
  wine_start
  local rc=0
  ctest --test-dir "$win_build" --output-on-failure -j"$jobs" || rc=$?
  wineserver -k || true
  return $rc
}

# ---- stack alignment host (win32) -------------------------------------------------
# tests/stack_align: a host that calls every export of ktimage.dll through an
# assembly thunk with the stack off by 4, 8 and 12 bytes, as hosts that keep
# only 4-byte alignment do.
win_stack_test() {
  wine_env
  local rc=0
  (cd "$win_build" && wine ./stack_align_host.exe </dev/null) || rc=$?
  wineserver -k || true
  return $rc
}

# ---- the Windows release package ------------------------------------------------
# scripts/package-win32.sh writes the zip; it is checked the way a user meets
# it: unpacked into a scratch folder, C hosts built against nothing but its
# include/ and lib/ (MinGW gcc with libktimage.dll.a, clang and lld with the
# MSVC-style ktimage.lib, the bundled example through find_package and
# through pkg-config) and run under Wine beside bin/ktimage.dll, the version
# resources read back through the Windows API, the tool run on the samples.
PACKAGE_CHECK_PACKAGES=(clang lld llvm zip unzip pkg-config)

# pkg_expect LABEL ACTUAL EXPECTED
pkg_expect() {
  [ "$2" = "$3" ] || { echo "$1: got [$2], want [$3]" >&2; return 1; }
}

# pkg_wine PROGRAM ARGS...: runs a Windows program of the check; Wine's CR LF
# line ends are dropped from what it prints.
pkg_wine() { wine "$@" | tr -d '\r'; }

# pkg_imports FILE: the DLLs a Windows binary imports, sorted, on one line.
pkg_imports() {
  $MINGW-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u | tr '\n' ' '
}

pkg_build_hosts() {
  local pkg=$1 libgcc_dir src name
  libgcc_dir=$(dirname "$($MINGW-gcc-posix -print-libgcc-file-name)")
  for src in "$root/tests/c_host_test.c" "$root/tests/layout_test.c"; do
    name=$(basename "$src" .c)
    $MINGW-gcc-posix -std=c99 -O2 -Wall -Wextra -Werror -I"$pkg/include" "$src" \
      -L"$pkg/lib" -lktimage -o "$package_check/$name-gcc.exe"
    clang --target=$MINGW --sysroot=/usr/$MINGW -fuse-ld=lld -L"$libgcc_dir" \
      -std=c99 -O2 -Wall -Wextra -Werror -I"$pkg/include" "$src" "$pkg/lib/ktimage.lib" \
      -o "$package_check/$name-clang.exe"
  done
  # The bundled example: by pkg-config with gcc, and by find_package with a
  # MinGW CMake build, as its README says.
  # shellcheck disable=SC2046
  $MINGW-gcc-posix -std=c99 -O2 -Wall -Wextra -Werror "$pkg/examples/decode_file.c" \
    $(PKG_CONFIG_LIBDIR="$pkg/lib/pkgconfig" pkg-config --define-prefix --cflags --libs ktimage) \
    -o "$package_check/decode_file-pc.exe"
  cmake -S "$pkg/examples" -B "$package_check/example-build" -DCMAKE_TOOLCHAIN_FILE="$win_toolchain" \
    -DCMAKE_BUILD_TYPE=Release -Dktimage_DIR="$pkg/lib/cmake/ktimage" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$package_check/example-configure.log" 2>&1 ||
    { cat "$package_check/example-configure.log" >&2; return 1; }
  cmake --build "$package_check/example-build" >"$package_check/example-build.log" 2>&1 ||
    { cat "$package_check/example-build.log" >&2; return 1; }
  $MINGW-gcc-posix -std=c99 -O2 -Wall -Wextra -Werror "$root/tests/package/version_info.c" \
    -lversion -o "$package_check/version_info.exe"
}

pkg_check_contents() {
  local pkg=$1 f want=()
  # Every file a user is told about is there, and nothing else but notices.
  want=(README-windows.txt README.md VERSIONS.txt bin/ktimage.dll bin/ktimage.exe include/ktimage.h
    lib/ktimage.def lib/ktimage.lib lib/libktimage.dll.a lib/pkgconfig/ktimage.pc
    lib/cmake/ktimage/ktimageConfig.cmake lib/cmake/ktimage/ktimageConfigVersion.cmake
    examples/CMakeLists.txt examples/decode_file.c examples/file_stream.h licenses/README.txt)
  for f in "${want[@]}"; do [ -s "$pkg/$f" ] || { echo "missing or empty: $f" >&2; return 1; }; done
  for f in $(cd "$pkg" && find . -type f | sed 's|^\./||'); do
    case $f in licenses/*) continue ;; esac
    printf '%s\n' "${want[@]}" | grep -qxF "$f" || { echo "unexpected file in the zip: $f" >&2; return 1; }
  done
  cmp -s "$pkg/include/ktimage.h" "$root/api/ktimage.h" || { echo "include/ktimage.h is not api/ktimage.h" >&2; return 1; }
  grep -q 'based in part on the work of the Independent JPEG Group' "$pkg/README-windows.txt" \
    "$pkg/licenses/libjpeg-turbo.txt" || { echo "the IJG statement is missing" >&2; return 1; }
  # Full licence texts, and no reference to a file that only Debian has.
  for f in GPL-3.txt LGPL-2.1.txt Apache-2.0.txt libwebp-PATENTS.txt; do
    [ -s "$pkg/licenses/$f" ] || { echo "missing licence text licenses/$f" >&2; return 1; }
  done
  if grep -l '/usr/share/common-licenses' "$pkg"/licenses/*.txt >&2; then
    echo "a notice above still points into /usr/share/common-licenses" >&2
    return 1
  fi
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$pkg/licenses/gcc-runtime.txt" ||
    { echo "licenses/gcc-runtime.txt lacks the GCC Runtime Library Exception" >&2; return 1; }
  # Stripped, and the same seventeen exports as the test build.
  if $MINGW-objdump -h "$pkg/bin/ktimage.dll" "$pkg/bin/ktimage.exe" | grep -q '\.debug'; then
    echo "bin/ has debug sections: not stripped" >&2
    return 1
  fi
  $MINGW-objdump -p "$pkg/bin/ktimage.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[[:space:]]*\[/ {print $NF; next} on {on=0}' \
      >"$package_check/exports.txt"
  check_export_names "zip's ktimage.dll" "$package_check/exports.txt"
  # What README-windows.txt promises a user needs at run time.
  pkg_expect "DLLs that bin/ktimage.dll imports" "$(pkg_imports "$pkg/bin/ktimage.dll")" \
    "KERNEL32.dll msvcrt.dll "
  pkg_expect "DLLs that bin/ktimage.exe imports" "$(pkg_imports "$pkg/bin/ktimage.exe")" \
    "KERNEL32.dll ktimage.dll msvcrt.dll "
  # The tool's manifest is embedded: long paths, no elevation.
  grep -aq '<longPathAware[^>]*>true</longPathAware>' "$pkg/bin/ktimage.exe" &&
    grep -aq 'requestedExecutionLevel level="asInvoker"' "$pkg/bin/ktimage.exe" ||
    { echo "bin/ktimage.exe has no manifest with longPathAware and asInvoker" >&2; return 1; }
  # The versions file lists every bundled dependency at its installed version.
  local name
  while IFS='|' read -r name _ built _ installed; do
    [ -f "$pkg/licenses/$name.txt" ] || continue  # not linked into this build
    grep -qF "  $name $built " "$pkg/VERSIONS.txt" ||
      { echo "VERSIONS.txt does not give $name $built" >&2; return 1; }
  done <"$prefix/versions.txt"
}

pkg_check_version() {  # pkg_check_version MODULE VERSION TYPE ORIGINAL_NAME
  local info
  info=$(pkg_wine "$package_check/version_info.exe" "$1")
  echo "$info" | sed 's/^/  /'
  pkg_expect "$4: fixed version" "$(echo "$info" | sed -n 's/^fixed //p')" "$2.0 $3"
  local key
  for key in FileVersion ProductVersion; do
    pkg_expect "$4: $key" "$(echo "$info" | sed -n "s/^$key=//p")" "$2"
  done
  pkg_expect "$4: ProductName" "$(echo "$info" | sed -n 's/^ProductName=//p')" ktImage
  pkg_expect "$4: OriginalFilename" "$(echo "$info" | sed -n 's/^OriginalFilename=//p')" "$4"
  echo "$info" | grep -q '^FileDescription=.' || { echo "$4: no FileDescription" >&2; return 1; }
  echo "$info" | grep -q '^LegalCopyright=Copyright' || { echo "$4: no LegalCopyright" >&2; return 1; }
}

pkg_check_tool() {  # pkg_check_tool PKG VERSION
  local pkg=$1 exe=$1/bin/ktimage.exe out=$package_check/out sample name
  mkdir -p "$out"
  cp "$root"/samples/*.{bmp,gif,jpg,png,webp,wrz} "$package_check/samples/"
  cd "$package_check"
  pkg_expect "ktimage.exe --version" "$(pkg_wine "$exe" --version)" "ktimage $2"
  # The help speaks cmd.exe and names no file the zip lacks.
  local help
  help=$(pkg_wine "$exe" info --help; pkg_wine "$exe" convert --help; pkg_wine "$exe" frames --help)
  if echo "$help" | grep -e 'cat ' -e 'samples/' -e ' \\$' >&2; then
    echo "ktimage.exe --help: POSIX examples above" >&2
    return 1
  fi
  echo "$help" | grep -qF 'ktimage convert - photo.png < photo.bmp' ||
    { echo "ktimage.exe convert --help: no Windows example" >&2; return 1; }
  pkg_wine "$exe" info --short samples/*.bmp samples/*.gif samples/*.jpg samples/*.png samples/*.webp samples/*.wrz
  for sample in samples/*.bmp samples/*.gif samples/*.jpg samples/*.png samples/*.webp samples/*.wrz; do
    name=$(basename "$sample")
    wine "$exe" convert "$sample" "out/$name.png"
    pkg_expect "out/$name.png starts" "$(head -c 8 "out/$name.png" | od -An -tx1 | tr -d ' ')" 89504e470d0a1a0a
  done
  # Standard input and output carry the bytes unchanged: a PNG's signature
  # holds CR, LF and the 0x1A that ends text-mode input.
  wine "$exe" convert - - --format bmp <samples/basn6a08.png >out/stdin.bmp
  wine "$exe" convert samples/basn6a08.png out/file.bmp
  cmp out/stdin.bmp out/file.bmp
  wine "$exe" convert - - --format png <samples/testorig.jpg >out/stdout.png
  cmp out/stdout.png out/testorig.jpg.png
  # NUL is the device, not a file named NUL.
  wine "$exe" convert samples/testorig.jpg NUL --format png
  [ ! -e NUL ] && [ ! -e nul ] || { echo "convert to NUL made a file" >&2; return 1; }
  # The bundled example, built both ways, decodes a sample.
  local host
  for host in "$package_check/decode_file-pc.exe" "$package_check/example-build/decode_file.exe"; do
    cp "$pkg/bin/ktimage.dll" "$(dirname "$host")/"
    pkg_wine "$host" samples/basn6a08.png
  done
  cd "$root"
  pkg_check_unicode "$exe"
}

# Names outside the ANSI code page reach the tool and the file system intact.
pkg_check_unicode() {
  local exe=$1 dir=$package_check/unicode
  local name_in='fotoğraf ünïcode 日本.jpg' name_out='résumé 日本.png'
  mkdir -p "$dir/my pics"
  cp "$root/samples/testorig.jpg" "$dir/my pics/$name_in"
  cd "$dir"
  pkg_wine "$exe" info --short "my pics/$name_in" | grep -qF "$name_in" ||
    { echo "info on a Unicode name failed" >&2; return 1; }
  wine "$exe" convert "my pics/$name_in" "$name_out"
  pkg_expect "Unicode output $name_out" "$(head -c 4 "$name_out" | od -An -tx1 | tr -d ' ')" 89504e47
  wine "$exe" frames "my pics/$name_in" "frames 日本"
  [ -s "frames 日本/fotoğraf ünïcode 日本-000.png" ] || { echo "frames with a Unicode name failed" >&2; return 1; }
  # A read-only target is refused, as Windows itself would.
  cp "$name_out" readonly.png
  chmod 0444 readonly.png
  if wine "$exe" convert "my pics/$name_in" readonly.png 2>"$dir/readonly.err"; then
    echo "convert replaced a read-only file" >&2
    return 1
  fi
  grep -q 'read-only' "$dir/readonly.err" || { cat "$dir/readonly.err" >&2; return 1; }
  cd "$root"
}

win_package() {
  quiet $win_target-package-install.log kt_install_packages "${PACKAGE_CHECK_PACKAGES[@]}"
  # Made twice from one commit, the zips must be identical; a mismatch of the
  # dependencies with the installed packages is reported, not fatal, here.
  quiet $win_target-package.log env KT_WIN_DEPS="$prefix" KT_JOBS="$jobs" KT_REPRODUCE_CHECK=1 \
    KT_DEPS_MISMATCH=warn scripts/package-win32.sh "$win_target"
  grep '^WARNING' "$logs/$win_target-package.log" >&2 || true
  local zip version pkg
  zip=$(tail -n 1 "$logs/$win_target-package.log")
  version=$(sed -n 's/^project(ktImage VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  pkg_expect "zip" "$(basename "$zip")" "ktimage-$version-$win_target.zip"
  echo "package: $zip ($(stat -c %s "$zip") bytes)"
  (cd "$(dirname "$zip")" && sha256sum -c "$(basename "$zip").sha256")
  rm -rf "$package_check"
  mkdir -p "$package_check/unpacked" "$package_check/samples"
  unzip -q "$zip" -d "$package_check/unpacked"
  pkg_expect "top folder of the zip" "$(ls "$package_check/unpacked")" "ktimage-$version-$win_target"
  pkg=$package_check/unpacked/ktimage-$version-$win_target
  pkg_check_contents "$pkg"
  pkg_build_hosts "$pkg"
  cp "$pkg/bin/ktimage.dll" "$package_check/"

  wine_env
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no Wine prefix $WINEPREFIX (the test step makes it)" >&2; return 1; }
  wineserver -p
  local rc host
  # A plain subshell (not part of || or if) keeps set -e working inside.
  set +e
  (
    set -e
    for host in c_host_test-gcc c_host_test-clang layout_test-gcc layout_test-clang; do
      echo "-- $host"
      pkg_wine "$package_check/$host.exe"
    done
    echo "-- version resources"
    pkg_check_version "$pkg/bin/ktimage.dll" "$version" dll ktimage.dll
    pkg_check_version "$pkg/bin/ktimage.exe" "$version" app ktimage.exe
    echo "-- bin/ktimage.exe"
    pkg_check_tool "$pkg" "$version"
  )
  rc=$?
  set -e
  wineserver -k || true
  return $rc
}

run_win() {  # run_win win32|win64
  win_arch "$1"
  begin_target "$1"
  step install quiet "$1-install.log" win_install
  step deps win_deps
  step configure win_configure
  step build win_build_step
  step test win_test
  [ "$1" != win32 ] || step stack win_stack_test
  step package win_package
  end_target
}

run_win_deps() {  # run_win_deps win32|win64
  win_arch "$1"
  begin_target "$1-deps"
  step install quiet "$1-install.log" win_install
  step deps win_deps
  end_target
}

[ -z "${KT_PLATFORMS_LIB:-}" ] || return 0
for t in "${targets[@]}"; do
  case $t in
    linux-i386) run_linux_i386 ;;
    win32|win64) run_win "$t" ;;
    win32-deps) run_win_deps win32 ;;
    win64-deps) run_win_deps win64 ;;
  esac
done
