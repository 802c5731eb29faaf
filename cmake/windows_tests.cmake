# Tests of the Windows build: GoogleTest built from Debian's sources with the
# cross compiler, and every test executable run under Wine as one CTest test.
set(KV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources (Debian package googletest)")
if(NOT EXISTS ${KV_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in "
                      "${KV_GOOGLETEST_SOURCE_DIR}: install googletest")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KV_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
foreach(_kv_gtest gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_kv_gtest})
    add_library(GTest::${_kv_gtest} ALIAS ${_kv_gtest})
  endif()
endforeach()

include(GoogleTest)

# A Wine start costs about a second, so listing the cases of an executable
# and running each in a process of its own (what gtest_discover_tests does)
# would cost minutes. Here each test executable is one CTest test running
# all its cases in one process; labels and environment are kept, the
# time-out covers the whole executable.
set(KV_WINE_TEST_TIMEOUT 900 CACHE STRING
    "Seconds one test executable may run under Wine")
function(gtest_discover_tests target)
  cmake_parse_arguments(ARG "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;DISCOVERY_MODE;XML_OUTPUT_DIR"
    "PROPERTIES;EXTRA_ARGS" ${ARGN})
  set(_labels wine)
  set(_environment "")
  set(_props ${ARG_PROPERTIES})
  while(_props)
    list(POP_FRONT _props _key _value)
    if(_key STREQUAL "LABELS")
      list(APPEND _labels ${_value})
    elseif(_key STREQUAL "ENVIRONMENT")
      list(APPEND _environment ${_value})
    endif()
  endwhile()
  set(_name ${ARG_TEST_PREFIX}${target}${ARG_TEST_SUFFIX})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${_name} COMMAND ${target} --gtest_color=no ${ARG_EXTRA_ARGS}
           WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  set_tests_properties(${_name} PROPERTIES
    TIMEOUT ${KV_WINE_TEST_TIMEOUT} LABELS "${_labels}")
  if(_environment)
    set_tests_properties(${_name} PROPERTIES ENVIRONMENT "${_environment}")
  endif()
endfunction()
