# zql_library(NAME SOURCES ... DEPS ...): one widget-free library per subsystem folder,
# headers included from the repository root ("drive/sender.h").
function(zql_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The GoogleTest headers cost every test source about two seconds; with GCC they are compiled
# once, into one precompiled header that every test executable takes. A header is taken only
# under the code model it was made with, and Qt asks for -fPIC, so every test is built with it.
# (Clang refuses a header precompiled under other options, and its builds here make no tests.)
# ZQL_TEST_CXX_FLAGS: options for the test sources alone (and the header they share), after the
# build type's. scripts/test compiles them unoptimised: their time goes into the libraries they
# call, and optimising thousands of assertion macros costs a fifth of a sanitizer build.
set(ZQL_TEST_CXX_FLAGS "" CACHE STRING "Compiler options for the test sources only")
separate_arguments(zql_test_cxx_flags UNIX_COMMAND "${ZQL_TEST_CXX_FLAGS}")
set(ZQL_TEST_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(ZQL_TEST_PCH ON)
  add_library(zql_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(zql_test_pch PRIVATE GTest::gtest)
  target_compile_options(zql_test_pch PRIVATE -fPIC ${zql_test_cxx_flags})
  target_precompile_headers(zql_test_pch PRIVATE <gtest/gtest.h>)
endif()

# The test executables whose tests start threads (port workers, the handler link, device events,
# the station's users side by side); the thread checker runs them in CI (scripts/test --tsan-threads).
add_custom_target(zql_thread_tests)

# zql_test(NAME LABEL SOURCES ... DEPS ... [ORACLE FILTER] [THREADS [THREAD_TESTS FILTER]]): one
# GoogleTest executable,
# registered with CTest test by test and labelled unit, emulator, gui or oracle. ORACLE: the tests
# (a GoogleTest filter) that judge our output with outside tools; they are labelled oracle, so that
# a test source is compiled once however its tests are labelled. THREADS: its tests start threads,
# or run code that does; the target zql_thread_tests builds them. (Not a second label: the
# discovered tests take one, gtest_discover_tests passing a list of labels on as two properties.)
# THREAD_TESTS: where most of a program's tests run one thread and take long under the thread
# checker, the tests that do start threads; a build with ZQL_THREAD_TESTS_ONLY registers only those
# of that program (and no oracle tests, which judge data, not threads).
# A folder that sets ZQL_TEST_PREFIX before its tests has their CTest names begin with it, so that
# a program's tests are chosen together (ctest -R '^sorter_') whatever their suites are called.
function(zql_test name)
  cmake_parse_arguments(ARG "THREADS" "LABEL;ORACLE;THREAD_TESTS" "SOURCES;DEPS" ${ARGN})
  if(ARG_THREADS)
    add_dependencies(zql_thread_tests ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A path relative to the source tree (platform/source_tree.h): no object depends on where the
  # tree was checked out, so the compiler cache serves every checkout.
  file(RELATIVE_PATH test_data "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  target_compile_definitions(${name} PRIVATE ZQL_TEST_DATA_IN_TREE="${test_data}")
  target_compile_options(${name} PRIVATE ${zql_test_cxx_flags})
  if(ZQL_TEST_PCH)
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM zql_test_pch)
  endif()
  set(prefix)
  if(ZQL_TEST_PREFIX)
    set(prefix TEST_PREFIX ${ZQL_TEST_PREFIX})
  endif()
  if(ZQL_THREAD_TESTS_ONLY AND ARG_THREAD_TESTS)
    gtest_discover_tests(${name} ${prefix} TEST_FILTER "${ARG_THREAD_TESTS}" PROPERTIES LABELS "${ARG_LABEL}" DISCOVERY_TIMEOUT 60)
  elseif(ARG_ORACLE)
    gtest_discover_tests(${name} ${prefix} TEST_FILTER "-${ARG_ORACLE}" PROPERTIES LABELS "${ARG_LABEL}" DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} ${prefix} TEST_FILTER "${ARG_ORACLE}" PROPERTIES LABELS oracle DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} ${prefix} PROPERTIES LABELS "${ARG_LABEL}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
