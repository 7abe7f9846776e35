# The configure step of a project whose fixtures need a tool: a missing one stops it with a
# message naming the tool and scripts/setup; a present one is found.
# cmake -DKELV_CMAKE_DIR=<repo>/cmake -DWORK=<scratch folder> -P require_tool.cmake
cmake_minimum_required(VERSION 3.25)
set(missing_text "missing tool: kelv-no-such-tool is not installed; the fixtures of this project are built with it. Run scripts/setup, which installs it.")
set(npm_text "missing tool: jco is not installed; the fixtures of this project are built with it. Run scripts/setup, which installs it.")
set(found_text "found: ")
# tool | NPM | expect (ok/fail) | variable holding the expected text (the texts hold semicolons)
set(cases
  "kelv-no-such-tool|OFF|fail|missing_text"
  "jco|ON|fail|npm_text"
  "sh|OFF|ok|found_text")
set(errors "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 tool)
  list(GET parts 1 npm)
  list(GET parts 2 expect)
  list(GET parts 3 text_var)
  set(text "${${text_var}}")
  file(REMOVE_RECURSE ${WORK})
  # The fixture project has no tests/tools of its own, as a clone before scripts/setup ran.
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/require-tool -B ${WORK}
                          -DKELV_CMAKE_DIR=${KELV_CMAKE_DIR} -DTOOL=${tool} -DNPM=${npm}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps long messages; compare with the line breaks and indentation folded.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  string(FIND "${flat}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND errors "${tool}: the output lacks \"${text}\":\n${out}\n")
  endif()
  if(expect STREQUAL "fail" AND rc EQUAL 0)
    string(APPEND errors "${tool}: the configure step passed without the tool\n")
  endif()
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    string(APPEND errors "${tool}: the configure step failed with the tool present:\n${out}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(errors)
  message(FATAL_ERROR "${errors}")
endif()
