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

# kelv_c_http_component(<target> OUTPUT <file.wasm> [SOURCE <file.c>] [DEFINES <NAME=VALUE>...])
# Builds the C HTTP handler of tests/fixtures/c-http (or another source using its wasi_http.h) into
# a component with clang-19, `jco embed` and `jco new --wasi-reactor`; <target> builds it.
function(kelv_c_http_component target)
  cmake_parse_arguments(ARG "" "OUTPUT;SOURCE" "DEFINES" ${ARGN})
  set(fixture ${PROJECT_SOURCE_DIR}/tests/fixtures/c-http)
  if(NOT ARG_SOURCE)
    set(ARG_SOURCE ${fixture}/handler.c)
  endif()
  kelv_require_tool(clang19 clang-19 FOR "the C HTTP handler fixture")
  kelv_require_tool(jco jco NPM FOR "the C HTTP handler fixture")
  set(flags)
  foreach(define ${ARG_DEFINES})
    list(APPEND flags "-D${define}")
  endforeach()
  set(deps ${PROJECT_SOURCE_DIR}/platform/wasm/tests/component/wit/deps)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env JCO=${jco} ${fixture}/build.sh ${ARG_SOURCE} ${ARG_OUTPUT} ${flags}
    DEPENDS ${ARG_SOURCE} ${fixture}/wasi_http.h ${fixture}/build.sh ${fixture}/wit/world.wit ${deps}/http.wit
            ${deps}/io.wit
    COMMENT "Building the C HTTP component ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${ARG_OUTPUT})
endfunction()
