#!/usr/bin/env bash
# Builds the library and runs the whole test suite on the other targets:
#   linux-i386  32-bit Linux (i386 multiarch, -m32)          -> build-i386/
#   win32       the 32-bit Windows DLL (mingw-w64), tested
#               under Wine                                    -> build-win32/
# Usage: scripts/test-platforms.sh [linux-i386] [win32]   (default: both)
#        scripts/test-platforms.sh win32-deps   only the Windows dependency prefix
#                                               (used by scripts/package-win32.sh)
#
# Installs what it needs with apt-get (as root, or through sudo), so it runs
# on a fresh Debian machine and again on the same one. The static Windows
# builds of libpng, libjpeg-turbo, giflib, libwebp and GoogleTest are made
# from Debian's source packages into build-win32/deps/ and kept there for
# later runs.
# Ends with one line per target giving the time of each step.
# Environment: KT_JOBS (parallel jobs, default nproc), KT_BUILD_TYPE (default
# RelWithDebInfo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/deps.sh

jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}
build_type=${KT_BUILD_TYPE:-RelWithDebInfo}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linux-i386 win32)
for t in "${targets[@]}"; do
  case $t in linux-i386|win32|win32-deps) ;; *) echo "unknown target: $t (linux-i386, win32)" >&2; exit 2 ;; esac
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
trap print_summary EXIT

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

# ---- 32-bit Windows DLL ---------------------------------------------------------
WIN_PACKAGES=(g++-mingw-w64-i686 libz-mingw-w64-dev nasm dpkg-dev file googletest wine wine32:i386)
WIN_SOURCES=(libpng1.6/bookworm libjpeg-turbo/bookworm giflib/bookworm libwebp/bookworm)
MINGW=i686-w64-mingw32
win_build=$root/build-win32
deps=$win_build/deps
prefix=$deps/prefix

win_install() {
  kt_install_deps
  kt_add_arch i386
  kt_install_packages "${WIN_PACKAGES[@]}"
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

# The dependency prefix is rebuilt only when this recipe changes; the stamp
# holds a hash of this script's dependency part and of the toolchain file.
deps_stamp() {
  { sed -n '/^# ---- deps recipe begin/,/^# ---- deps recipe end/p' "$root/scripts/test-platforms.sh"
    cat "$root/cmake/toolchain-mingw-i686.cmake"; } | sha256sum | cut -d' ' -f1
}

# ---- deps recipe begin
win_deps() {
  local stamp
  stamp=$(deps_stamp)
  if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ]; then
    echo "cached: $prefix"
    return 0
  fi
  rm -rf "$deps"
  mkdir -p "$deps/src" "$prefix/lib" "$prefix/include"
  local log=$deps/deps.log
  local toolchain="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-mingw-i686.cmake"
  local common=(-G "Unix Makefiles" "$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)
  # A plain subshell (not part of || or if) so that set -e stops it at the
  # first failing command.
  set +e
  (
    set -euo pipefail
    cd "$deps/src"
    echo "-- apt-get source ${WIN_SOURCES[*]}"
    # A refresh and a second try, in case the deb-src lists were never fetched.
    apt-get source -qq "${WIN_SOURCES[@]}" || { kt_apt update -qq && apt-get source -qq "${WIN_SOURCES[@]}"; }
    jpeg_src=$(find . -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -1)
    png_src=$(find . -maxdepth 1 -type d -name 'libpng1.6-*' | head -1)
    gif_src=$(find . -maxdepth 1 -type d -name 'giflib-*' | head -1)
    webp_src=$(find . -maxdepth 1 -type d -name 'libwebp-*' | head -1)
    [ -n "$jpeg_src" ] && [ -n "$png_src" ] && [ -n "$gif_src" ] && [ -n "$webp_src" ]

    echo "-- libjpeg-turbo ($jpeg_src): static, SIMD through nasm"
    cmake -S "$jpeg_src" -B build-jpeg "${common[@]}" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
      -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_SIMD=ON -DREQUIRE_SIMD=ON \
      -DCMAKE_ASM_NASM_COMPILER=nasm
    cmake --build build-jpeg -j"$jobs" --target jpeg-static
    cp build-jpeg/libjpeg.a "$prefix/lib/"
    cp build-jpeg/jconfig.h "$jpeg_src"/jpeglib.h "$jpeg_src"/jmorecfg.h "$jpeg_src"/jerror.h \
      "$prefix/include/"

    echo "-- libpng ($png_src): static, against the mingw zlib's libz.a"
    cmake -S "$png_src" -B build-png "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
      -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF -DPNG_BUILD_ZLIB=OFF \
      -DZLIB_LIBRARY="/usr/$MINGW/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$MINGW/include" \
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
  # The sources are not needed once the prefix is built.
  rm -rf "$deps/src"
  echo "$stamp" >"$prefix/.stamp"
  echo "built: $prefix"
}
# ---- deps recipe end

win_configure() {
  # Every program and the DLL land in build-win32/ itself, so the tests find
  # ktimage.dll beside them under Wine.
  quiet win32-configure.log cmake -S . -B "$win_build" -DKTIMAGE_BUILD_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
    -DKTIMAGE_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$win_build" -DCMAKE_CROSSCOMPILING_EMULATOR=wine
}

# The DLL is self-contained and exports exactly the seventeen functions,
# undecorated (plain cdecl names, no _name or name@N), plus an import library.
win_check_dll() {
  local dll=$win_build/ktimage.dll dump
  [ -f "$dll" ] || { echo "missing $dll" >&2; return 1; }
  [ -f "$win_build/libktimage.dll.a" ] || { echo "missing import library libktimage.dll.a" >&2; return 1; }
  file "$dll" | grep -q 'PE32 executable (DLL).*Intel 80386' ||
    { echo "$dll is not a 32-bit x86 DLL: $(file -b "$dll")" >&2; return 1; }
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

win_test() {
  export WINEPREFIX=$win_build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  # No Mono or Gecko installer prompts on the first start.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "-- wineboot -i (new prefix $WINEPREFIX)"
    wineboot -i >/dev/null 2>&1 || true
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
  export WINEPREFIX=$win_build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  local rc=0
  (cd "$win_build" && wine ./stack_align_host.exe </dev/null) || rc=$?
  wineserver -k || true
  return $rc
}

# ---- the Windows release package ------------------------------------------------
# scripts/package-win32.sh writes the zip; it is checked the way a user meets
# it: unpacked into a scratch folder, C hosts built against nothing but its
# include/ and lib/ (MinGW gcc with libktimage.dll.a, clang and lld with the
# MSVC-style ktimage.lib) and run under Wine beside bin/ktimage.dll, the
# version resource read back through the Windows API, the tool run on the
# samples.
PACKAGE_CHECK_PACKAGES=(clang lld llvm zip unzip)
package_check=$win_build/package-check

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
      -L"$pkg/lib" -lktimage -o "$pkg/bin/$name-gcc.exe"
    clang --target=$MINGW --sysroot=/usr/$MINGW -fuse-ld=lld -L"$libgcc_dir" \
      -std=c99 -O2 -Wall -Wextra -Werror -I"$pkg/include" "$src" "$pkg/lib/ktimage.lib" \
      -o "$pkg/bin/$name-clang.exe"
  done
  $MINGW-gcc-posix -std=c99 -O2 -Wall -Wextra -Werror "$root/tests/package/version_info.c" \
    -lversion -o "$package_check/version_info.exe"
}

pkg_check_contents() {
  local pkg=$1 f name want
  want=(README-windows.txt bin/ktimage.dll bin/ktimage.exe include/ktimage.h
    lib/ktimage.def lib/ktimage.lib lib/libktimage.dll.a licenses/README.txt)
  while IFS='|' read -r name _; do want+=("licenses/$name.txt"); done < <(
    sed -e 's/#.*//' -e 's/[[:space:]]*|.*//' -e 's/^[[:space:]]*//' "$root/cmake/win32-notices.txt" | grep -v '^$')
  pkg_expect "files of the zip" "$(cd "$pkg" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')" \
    "$(printf '%s\n' "${want[@]}" | LC_ALL=C sort | tr '\n' ' ')"
  for f in "${want[@]}"; do [ -s "$pkg/$f" ] || { echo "empty: $f" >&2; return 1; }; done
  cmp -s "$pkg/include/ktimage.h" "$root/api/ktimage.h" || { echo "include/ktimage.h is not api/ktimage.h" >&2; return 1; }
  grep -q 'based in part on the work of the Independent JPEG Group' "$pkg/README-windows.txt" \
    "$pkg/licenses/libjpeg-turbo.txt" || { echo "the IJG statement is missing" >&2; return 1; }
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
}

pkg_check_version() {
  local pkg=$1 version=$2 info
  info=$(pkg_wine "$package_check/version_info.exe" "$pkg/bin/ktimage.dll")
  echo "$info" | sed 's/^/  /'
  pkg_expect "fixed version" "$(echo "$info" | sed -n 's/^fixed //p')" "$version.0 dll"
  local key
  for key in FileVersion ProductVersion; do
    pkg_expect "$key" "$(echo "$info" | sed -n "s/^$key=//p")" "$version"
  done
  pkg_expect ProductName "$(echo "$info" | sed -n 's/^ProductName=//p')" ktImage
  pkg_expect OriginalFilename "$(echo "$info" | sed -n 's/^OriginalFilename=//p')" ktimage.dll
  echo "$info" | grep -q '^FileDescription=.' || { echo "no FileDescription" >&2; return 1; }
  echo "$info" | grep -q '^LegalCopyright=Copyright' || { echo "no LegalCopyright" >&2; return 1; }
}

pkg_check_tool() {  # pkg_check_tool PKG VERSION
  local pkg=$1 exe=$1/bin/ktimage.exe out=$package_check/out sample name
  mkdir -p "$out"
  cp "$root"/samples/*.{bmp,gif,jpg,png,wrz} "$package_check/samples/"
  cd "$package_check"
  pkg_expect "ktimage.exe --version" "$(pkg_wine "$exe" --version)" "ktimage $2"
  pkg_wine "$exe" info --short samples/*.bmp samples/*.gif samples/*.jpg samples/*.png samples/*.wrz
  for sample in samples/*.bmp samples/*.gif samples/*.jpg samples/*.png samples/*.wrz; do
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
  cd "$root"
}

win_package() {
  quiet win32-package-install.log kt_install_packages "${PACKAGE_CHECK_PACKAGES[@]}"
  quiet win32-package.log env KT_WIN32_DEPS="$prefix" KT_JOBS="$jobs" scripts/package-win32.sh
  local zip version pkg=$package_check/pkg
  zip=$(tail -n 1 "$logs/win32-package.log")
  version=$(sed -n 's/^project(ktImage VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  pkg_expect "zip" "$(basename "$zip")" "ktimage-$version-win32.zip"
  echo "package: $zip ($(stat -c %s "$zip") bytes)"
  rm -rf "$package_check"
  mkdir -p "$pkg" "$package_check/samples"
  unzip -q "$zip" -d "$pkg"
  pkg_check_contents "$pkg"
  pkg_build_hosts "$pkg"

  export WINEPREFIX=$win_build/wineprefix WINEARCH=win32 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no Wine prefix $WINEPREFIX (the test step makes it)" >&2; return 1; }
  wineserver -p
  local rc host
  # A plain subshell (not part of || or if) keeps set -e working inside.
  set +e
  (
    set -e
    for host in c_host_test-gcc c_host_test-clang layout_test-gcc layout_test-clang; do
      echo "-- $host"
      pkg_wine "$pkg/bin/$host.exe"
    done
    echo "-- version resource"
    pkg_check_version "$pkg" "$version"
    echo "-- bin/ktimage.exe"
    pkg_check_tool "$pkg" "$version"
  )
  rc=$?
  set -e
  wineserver -k || true
  return $rc
}

run_win32() {
  begin_target win32
  step install quiet win32-install.log win_install
  step deps win_deps
  step configure win_configure
  step build win_build_step
  step test win_test
  step stack win_stack_test
  step package win_package
  end_target
}

run_win32_deps() {
  begin_target win32-deps
  step install quiet win32-install.log win_install
  step deps win_deps
  end_target
}

for t in "${targets[@]}"; do
  case $t in
    linux-i386) run_linux_i386 ;;
    win32) run_win32 ;;
    win32-deps) run_win32_deps ;;
  esac
done
