# Compiles the C code block of README.md with warnings as errors, so that the
# decoding example stays clean under -Wall -Wextra.
#   cmake -DREADME=... -DC_COMPILER=... -DINCLUDE_DIR=... -DWORK_DIR=... -P readme_snippet.cmake
file(READ ${README} text)
string(FIND "${text}" "```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "README.md has no C code block")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} code)
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/readme_snippet.c "${code}")
execute_process(
  COMMAND ${C_COMPILER} -std=c99 -Wall -Wextra -Werror -I${INCLUDE_DIR}
          -c ${WORK_DIR}/readme_snippet.c -o ${WORK_DIR}/readme_snippet.o
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example does not compile cleanly:\n${out}${err}")
endif()
