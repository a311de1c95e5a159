# CMake package of ktImage in the Windows zip:
#   find_package(ktimage 1 CONFIG REQUIRED)   (CMAKE_PREFIX_PATH: the unpacked folder)
#   target_link_libraries(myhost PRIVATE ktImage::ktimage)
# The imported target is bin/ktimage.dll with include/ and the import library
# for the compiler in use: lib/ktimage.lib for MSVC, lib/libktimage.dll.a for
# MinGW (gcc or clang). ktimage::ktimage is the same target.
get_filename_component(_ktimage_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET ktImage::ktimage)
  add_library(ktImage::ktimage SHARED IMPORTED)
  if(MSVC)
    set(_ktimage_implib "${_ktimage_prefix}/lib/ktimage.lib")
  else()
    set(_ktimage_implib "${_ktimage_prefix}/lib/libktimage.dll.a")
  endif()
  set_target_properties(ktImage::ktimage PROPERTIES
    IMPORTED_LOCATION "${_ktimage_prefix}/bin/ktimage.dll"
    IMPORTED_IMPLIB "${_ktimage_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_ktimage_prefix}/include")
  add_library(ktimage::ktimage INTERFACE IMPORTED)
  set_target_properties(ktimage::ktimage PROPERTIES INTERFACE_LINK_LIBRARIES ktImage::ktimage)
  unset(_ktimage_implib)
endif()
set(ktimage_INCLUDE_DIRS "${_ktimage_prefix}/include")
unset(_ktimage_prefix)
