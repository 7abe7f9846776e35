# kelv_library(<target>
#   [DEPS <public targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...]
#   [SRC <folder, default src>] [TESTS <folder, default tests>])
# Declares the library of the current folder: sources are src/**/*.cpp (globbed, so no source is
# silently left out), public headers live in include/. When tests/*_test.cpp exist they form one
# test executable <target>_tests, registered with CTest under the label of the library.
set(KELV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# The outside test suites (the WebAssembly and WASI test suites) sit beside the repository, in
# ../shared/testdata. A clone made elsewhere (CI clones main into a scratch folder) finds them
# beside the repository it was cloned from, a linked work tree beside its main checkout;
# KELV_TESTDATA_DIR in the environment overrides all of these.
function(kelv_find_testdata out)
  set(candidates "$ENV{KELV_TESTDATA_DIR}" "${PROJECT_SOURCE_DIR}/../shared/testdata")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} config --get remote.origin.url
                    OUTPUT_VARIABLE origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "^file://" "" origin "${origin}")
    if(origin AND IS_DIRECTORY "${origin}")
      list(APPEND candidates "${origin}/../shared/testdata")
    endif()
    # A linked work tree (git worktree add) shares the main checkout's repository.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --path-format=absolute --git-common-dir
                    OUTPUT_VARIABLE common OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(common AND IS_DIRECTORY "${common}")
      list(APPEND candidates "${common}/../../shared/testdata")
    endif()
  endif()
  foreach(dir IN LISTS candidates)
    if(dir AND IS_DIRECTORY "${dir}")
      get_filename_component(dir "${dir}" REALPATH)
      set(${out} "${dir}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(WARNING "The outside test suites are not at ${PROJECT_SOURCE_DIR}/../shared/testdata nor beside the "
                  "repository this one was cloned from; the tests that read them will fail. Set "
                  "KELV_TESTDATA_DIR to their folder.")
  set(${out} "${PROJECT_SOURCE_DIR}/../shared/testdata" PARENT_SCOPE)
endfunction()
kelv_find_testdata(KELV_TESTDATA)

function(kelv_library target)
  cmake_parse_arguments(ARG "" "SRC;TESTS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SRC)
    set(ARG_SRC src)
  endif()
  if(NOT ARG_TESTS)
    set(ARG_TESTS tests)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SRC})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${KELV_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(NOT KELV_FUZZ)
    kelv_tests(${target} ${ARG_TEST_DEPS} TESTS ${ARG_TESTS})
  endif()
endfunction()

# kelv_tests(<target> [extra deps...]): one GoogleTest executable per library from tests/*_test.cpp.
function(kelv_tests target)
  cmake_parse_arguments(ARG "" "TESTS" "" ${ARGN})
  if(NOT ARG_TESTS)
    set(ARG_TESTS tests)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TESTS}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${target}_tests ${tests})
  target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_TESTS} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target}_tests PRIVATE ${KELV_WARNINGS})
  target_compile_definitions(${target}_tests PRIVATE
    KELV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELV_TESTDATA_DIR="${KELV_TESTDATA}"
    KELV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}_tests
    PROPERTIES LABELS ${target}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# kelv_program(<target> <output name> DEPS ...): an executable from the folder's main.cpp.
function(kelv_program target output)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${KELV_WARNINGS})
  target_compile_definitions(${target} PRIVATE KELV_VERSION="${PROJECT_VERSION}")
endfunction()
