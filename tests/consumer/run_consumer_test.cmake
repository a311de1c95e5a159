# Installs the build into a scratch prefix, checks what landed there, then
# builds and runs the consumer project against it twice: through
# find_package(ktImage CONFIG) and through pkg-config.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCONFIG=... -DLIBDIR=...
#       -DC_COMPILER=... [-DSANITIZE=address,undefined] -P run_consumer_test.cmake
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

foreach(f include/ktimage.h ${LIBDIR}/libktimage.so ${LIBDIR}/libktimage.so.1
          ${LIBDIR}/pkgconfig/ktimage.pc ${LIBDIR}/cmake/ktImage/ktImageConfig.cmake
          ${LIBDIR}/cmake/ktImage/ktImageConfigVersion.cmake
          ${LIBDIR}/cmake/ktImage/ktImageTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(link libktimage.so libktimage.so.1)
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${link} is not a symbolic link")
  endif()
endforeach()

# The consumer is built the way the library was (the same toolchain and
# flags, e.g. -m32), and a sanitized library needs a sanitized program.
set(cflags "${C_FLAGS}")
set(ldflags "${LINK_FLAGS}")
if(SANITIZE)
  string(APPEND cflags " -fsanitize=${SANITIZE}")
  string(APPEND ldflags " -fsanitize=${SANITIZE}")
endif()
set(toolchain_args)
if(TOOLCHAIN)
  set(toolchain_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build ${toolchain_args}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${cflags}" "-DCMAKE_EXE_LINKER_FLAGS=${ldflags}"
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
message(STATUS "find_package consumer: ${run_output}")

find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG_EXECUTABLE)
  message(FATAL_ERROR "pkg-config not found (scripts/deps.sh installs it)")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG_EXECUTABLE} --modversion ktimage)
message(STATUS "pkg-config ktimage version: ${run_output}")
run(${PKG_CONFIG_EXECUTABLE} --cflags --libs ktimage)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cflag_list UNIX_COMMAND "${cflags} ${ldflags}")
run(${C_COMPILER} ${cflag_list} ${SOURCE_DIR}/main.c -o ${WORK_DIR}/consumer_pc ${pc_flags}
    -Wl,-rpath,${prefix}/${LIBDIR})
run(${WORK_DIR}/consumer_pc)
message(STATUS "pkg-config consumer: ${run_output}")

# The installed tool, when it was built, finds the installed library.
if(EXISTS ${prefix}/bin/ktimage)
  run(${prefix}/bin/ktimage info ${SOURCE_DIR}/../../samples/basn6a08.png)
  message(STATUS "installed ktimage: ${run_output}")
endif()
