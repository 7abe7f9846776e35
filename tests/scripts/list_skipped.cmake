# scripts/list-skipped on a recorded CTest run (list-skipped/): the skipped tests in CTest's
# order, each with the message its output gave (several lines joined), "(no reason given)" for a
# test that skipped by its exit status; passed tests are not listed.
# cmake -DPYTHON=<python3> -DSCRIPT=<repo>/scripts/list-skipped -P list_skipped.cmake
cmake_minimum_required(VERSION 3.25)
set(dir ${CMAKE_CURRENT_LIST_DIR}/list-skipped)
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${dir}/ctest-output.txt ${dir}/LastTest.log
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${dir}/expected.txt expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "status ${rc}, ${err}\nexpected:\n${expected}\ngot:\n${out}")
endif()
# A run without skips prints nothing.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no-skips.txt "100% tests passed, 0 tests failed out of 1\n")
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${CMAKE_CURRENT_BINARY_DIR}/no-skips.txt ${dir}/LastTest.log
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/no-skips.txt)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "a run without skips printed (status ${rc}):\n${out}")
endif()
