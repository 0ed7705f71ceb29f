# Helpers that keep one CMake target per package and tests beside it.
#
#   qx_library(<target> SRCS a.cpp ... DEPS other_targets ...)
#   qx_test(<target> SRCS a_test.cpp ... DEPS ... [CONCURRENCY])
#                                   GoogleTest binary, registered with CTest; CONCURRENCY labels
#                                   it "concurrency", so that CI runs it under ThreadSanitizer too
#   qx_benchmark(<target> SRCS a_benchmark.cpp ... DEPS ...)
#   qx_fuzz(<target> SRCS fuzz.cpp DEPS ... CORPUS dir)    libFuzzer target; its corpus also runs as a test

set(QX_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# The tests' own code is compiled for a quick build (about half the processor time of -O2 -g):
# its speed does not matter, the code under test keeps the build's flags, and line tables are
# all a failure's backtrace needs. The sanitizer builds choose their own levels.
set(QX_TEST_CODE_OPTIONS "")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT QX_SANITIZE AND NOT QX_TSAN)
  set(QX_TEST_CODE_OPTIONS -Og -g1)
endif()

# The folders tests and benchmarks read from (tests/support/paths.h), compiled into this one
# object only: an absolute path in every test's flags would miss the compiler cache in a clone
# elsewhere.
function(qx_link_test_paths target)
  if(NOT TARGET qx_test_paths)
    add_library(qx_test_paths STATIC ${PROJECT_SOURCE_DIR}/tests/support/paths.cpp)
    target_include_directories(qx_test_paths PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(qx_test_paths PRIVATE QX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                     QX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  target_link_libraries(${target} PRIVATE qx_test_paths)
endfunction()

function(qx_library target)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SRCS})
  target_include_directories(${target} PUBLIC ${QX_SRC_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

function(qx_test target)
  if(NOT QX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SRCS;DEPS" ${ARGN})
  if(QX_TSAN AND NOT ARG_CONCURRENCY)
    return()
  endif()
  # One label only: gtest_discover_tests does not carry a list through PROPERTIES.
  set(labels unit)
  if(ARG_CONCURRENCY)
    set(labels concurrency)
  endif()
  add_executable(${target} ${ARG_SRCS})
  target_compile_options(${target} PRIVATE ${QX_TEST_CODE_OPTIONS})
  if(ARG_CONCURRENCY)
    set_property(GLOBAL APPEND PROPERTY QX_CONCURRENCY_TESTS ${target})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests may use the shared test-peer helpers under tests/ (tests/peers/...).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  qx_link_test_paths(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${labels}")
endfunction()

function(qx_benchmark target)
  if(NOT QX_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SRCS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  qx_link_test_paths(${target})
endfunction()

# A fuzz target is built twice: as a libFuzzer binary under QX_FUZZ, and always as a
# replay binary that feeds every file of its corpus once, registered as an ordinary test.
function(qx_fuzz target)
  cmake_parse_arguments(ARG "" "CORPUS" "SRCS;DEPS" ${ARGN})
  if(QX_FUZZ)
    add_executable(${target} ${ARG_SRCS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  endif()
  if(QX_TESTS AND NOT QX_TSAN)
    # The replay driver is compiled once for every replay binary.
    if(NOT TARGET qx_fuzz_replay_main)
      add_library(qx_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${target}_replay ${ARG_SRCS})
    target_link_libraries(${target}_replay PRIVATE qx_fuzz_replay_main ${ARG_DEPS})
    add_test(NAME ${target}_corpus COMMAND ${target}_replay ${ARG_CORPUS})
  endif()
endfunction()
