# 32-bit Windows (ktimage.dll) cross-built with Debian's mingw-w64.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
#         -DKTIMAGE_DEPS_PREFIX=/path/to/static/deps
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KT_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
