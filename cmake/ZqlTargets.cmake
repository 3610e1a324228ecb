# zql_library(NAME SOURCES ... DEPS ...): one widget-free library per subsystem folder,
# headers included from the repository root ("drive/sender.h").
function(zql_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_definitions(${name} PUBLIC ZQL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# zql_test(NAME LABEL SOURCES ... DEPS ...): one GoogleTest executable, registered with CTest
# test by test and labelled unit, emulator, gui or oracle.
function(zql_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ZQL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABEL}" DISCOVERY_TIMEOUT 60)
endfunction()
