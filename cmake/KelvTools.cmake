# kelv_require_tool(<var> <name> [NPM] [FOR <what needs it>])
# The outside tools that test fixtures and benchmarks are built with are all installed by
# scripts/setup, so a missing one stops the configure step with a message naming it, instead of a
# build that fails half-way or tests that quietly skip. <var> receives the program's path.
# NPM: the tool is one of tests/tools/node_modules/.bin rather than a program on PATH.
function(kelv_require_tool var name)
  cmake_parse_arguments(ARG "NPM" "FOR" "" ${ARGN})
  if(NOT ARG_FOR)
    set(ARG_FOR "the tests of ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(ARG_NPM)
    set(path ${PROJECT_SOURCE_DIR}/tests/tools/node_modules/.bin/${name})
    if(NOT EXISTS ${path})
      set(path "${var}-NOTFOUND")
    endif()
  else()
    find_program(${var}_PROGRAM ${name})
    set(path "${${var}_PROGRAM}")
  endif()
  if(NOT path)
    message(FATAL_ERROR "missing tool: ${name} is not installed; ${ARG_FOR} are built with it. "
                        "Run scripts/setup, which installs it.")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
