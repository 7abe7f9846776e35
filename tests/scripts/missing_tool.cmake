# Runs one test of a test program with the outside tool it needs hidden from PATH, or replaced by
# one that always fails, and checks what the test reports in each environment:
#   hidden, KELV_REQUIRE_TOOLS=1 or CI=true -> fails naming the tool and scripts/setup
#   hidden, neither set                      -> skips with the same text
#   present but failing, neither set         -> fails (a real fault is never a skip)
# cmake -DPROGRAM=<test binary> -DFILTER=<gtest filter> -DTOOL=<name> -DWORK=<scratch folder> -P missing_tool.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v PROGRAM FILTER TOOL WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "missing -D${v}=")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty ${WORK}/broken)
file(WRITE ${WORK}/broken/${TOOL} "#!/bin/sh\necho \"${TOOL}: broken on purpose\" >&2\nexit 1\n")
file(CHMOD ${WORK}/broken/${TOOL} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(missing "missing tool: ${TOOL} is not installed; scripts/setup installs it")
set(broken "${TOOL} is installed but did not build the test's fixture")
# PATH folder | environment | expect (fail/skip) | variable holding the expected text
set(cases
  "empty|KELV_REQUIRE_TOOLS=1|fail|missing"
  "empty|CI=true|fail|missing"
  "empty||skip|missing"
  "broken||fail|broken")
set(errors "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 dir)
  list(GET parts 1 env)
  list(GET parts 2 expect)
  list(GET parts 3 text_var)
  set(text "${${text_var}}")
  set(cmd ${CMAKE_COMMAND} -E env --unset=CI --unset=KELV_REQUIRE_TOOLS PATH=${WORK}/${dir})
  if(env)
    list(APPEND cmd ${env})
  endif()
  execute_process(COMMAND ${cmd} ${PROGRAM} --gtest_filter=${FILTER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(label "${TOOL} ${dir}, environment '${env}'")
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND errors "${label}: the output lacks \"${text}\":\n${out}\n")
  endif()
  if(expect STREQUAL "fail" AND rc EQUAL 0)
    string(APPEND errors "${label}: the test passed, a failure was expected\n")
  endif()
  if(expect STREQUAL "skip" AND (NOT rc EQUAL 0 OR NOT out MATCHES "\\[  SKIPPED \\]"))
    string(APPEND errors "${label}: a skip was expected (status ${rc}):\n${out}\n")
  endif()
  if(NOT out MATCHES "\\[ RUN      \\]")
    string(APPEND errors "${label}: the filter ${FILTER} selects no test\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
