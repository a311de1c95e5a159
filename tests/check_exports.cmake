# Checks that a shared library defines exactly the exported functions listed in
# a file, one name a line.
#   cmake -DNM=nm -DLIBRARY=libktimage.so -DEXPECTED=exports.txt -P check_exports.cmake
foreach(var NM LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_output RESULT_VARIABLE nm_result ERROR_VARIABLE nm_error)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${nm_error}")
endif()

# Lines are "address type name"; the name may carry a @version suffix.
string(REPLACE "\n" ";" lines "${nm_output}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND found "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT found)

file(STRINGS ${EXPECTED} expected)
list(SORT expected)

if(NOT found STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "exports of ${LIBRARY} differ from ${EXPECTED}\n"
    "  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH found count)
message(STATUS "${LIBRARY}: exactly the ${count} expected exports")
