# The 32-bit x86 Linux build of toolchain-linux-i386.cmake with clang, for
# the libFuzzer targets (scripts/fuzz.sh): clang's i386 fuzzer and sanitizer
# runtimes come with Debian's libclang-rt-14-dev.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-i386.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
