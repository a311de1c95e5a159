# The part of the mingw-w64 toolchains that both Windows targets share; the
# toolchain files set KT_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then
# include this.
# The POSIX-thread compiler is needed because GoogleTest uses std::mutex, which
# the win32 thread model lacks. Everything is linked statically (libgcc,
# libstdc++, winpthread, zlib, the image libraries) so that the DLL imports
# nothing but KERNEL32.dll and msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KT_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KT_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Static libraries (zlib, libpng, libjpeg-turbo, giflib, libwebp, libdeflate,
# GoogleTest) built for this target live in a prefix of their own; it is
# searched before the mingw root.
set(KTIMAGE_DEPS_PREFIX "" CACHE PATH "Prefix holding the static ${KT_MINGW_TRIPLE} dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KTIMAGE_DEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${KT_MINGW_TRIPLE})
if(KTIMAGE_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${KTIMAGE_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Prefer libz.a over the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# -static makes the linker take libwinpthread.a (and every other -l) instead
# of an import library; -static-libgcc/-static-libstdc++ keep the runtime out
# of libgcc_s_*.dll and libstdc++-6.dll. No time stamp in the PE header, so
# two builds of one commit give the same bytes.
set(KT_MINGW_STATIC_LINK "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KT_MINGW_STATIC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KT_MINGW_STATIC_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KT_MINGW_STATIC_LINK}")
