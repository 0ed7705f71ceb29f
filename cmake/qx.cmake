# Helpers that keep one CMake target per package and tests beside it.
#
#   qx_library(<target> SRCS a.cpp ... DEPS other_targets ...)
#   qx_test(<target> SRCS a_test.cpp ... DEPS ... [CONCURRENCY] [OWN_BINARY])
#                                   GoogleTest binary, its suites registered with CTest (one
#                                   test each); CONCURRENCY labels them "concurrency", so that
#                                   CI runs them under ThreadSanitizer too;
#                                   OWN_BINARY keeps it a binary of its own with QX_UNITY (a
#                                   global test environment would set up every test of a
#                                   shared binary)
#   qx_benchmark(<target> SRCS a_benchmark.cpp ... DEPS ...)
#   qx_fuzz(<target> SRCS fuzz.cpp DEPS ... CORPUS dir)    libFuzzer target; its corpus also runs as a test
#   qx_source_options(<library target> <file> <options>...)  compile options of one source file
#   qx_package_folders(<folder>...)   the target folders of one package (one namespace)
#   qx_test_uses_capture_agent_peer(<test target>)   builds the Go capture-agent peer first
#
# With QX_UNITY the packages' sources are compiled as one library, qx_unity, in batches of
# QX_UNITY_BATCH files (each batch one translation unit: the headers are parsed, and their
# templates instantiated and compiled, once per batch instead of once per file), and each
# package target becomes an interface target that brings qx_unity and its own dependencies.
# The tests go into two binaries in the same way, qx_unit_tests and qx_concurrency_tests;
# each test target's name is kept as a handle for add_dependencies. The test names CTest
# runs are the same in both modes. The per-package build (QX_UNITY off) is what
# scripts/check_deps.py and scripts/run_clang_tidy.py read.

set(QX_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

if(QX_UNITY)
  add_library(qx_unity STATIC)
  set_target_properties(qx_unity PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_include_directories(qx_unity PUBLIC ${QX_SRC_ROOT})
endif()

# `paths` made absolute: the unity targets gather sources from every folder.
function(qx_absolute out)
  set(abs "")
  foreach(p IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH p BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND abs ${p})
  endforeach()
  set(${out} ${abs} PARENT_SCOPE)
endfunction()

# The tests' own code is compiled for a quick build (about half the processor time of -O2 -g):
# its speed does not matter, the code under test keeps the build's flags, and line tables are
# all a failure's backtrace needs. The sanitizer builds choose their own levels.
set(QX_TEST_CODE_OPTIONS "")
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT QX_SANITIZE AND NOT QX_TSAN)
  set(QX_TEST_CODE_OPTIONS -Og -g1)
endif()

set(QX_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/qx_suites.cmake)

# The tests' main, and one CTest test per GoogleTest suite of `target`, found once it is built
# (cmake/qx_suites.cmake): a suite runs in one process, its tests one after the other.
function(qx_link_test_main target)
  if(NOT TARGET qx_test_main)
    add_library(qx_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    target_link_libraries(qx_test_main PRIVATE GTest::gtest GTest::gmock)
  endif()
  target_link_libraries(${target} PRIVATE qx_test_main GTest::gtest GTest::gmock)
endfunction()

function(qx_register_suites target labels)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}_suites.cmake"
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "TEST_LABELS=${labels}"
            -D "TEST_TIMEOUT=900" -D "DISCOVERY_TIMEOUT=120" -D "CTEST_FILE=${base}_suites.cmake"
            -P "${QX_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${base}_suites.cmake\")\n"
    "  include(\"${base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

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
  if(QX_UNITY)
    qx_absolute(srcs ${ARG_SRCS})
    target_sources(qx_unity PRIVATE ${srcs})
    qx_unity_group(qx_unity ${srcs})
    # The other packages' usage requirements reach qx_unity through its own sources' packages;
    # the rest (system libraries) it takes itself.
    foreach(dep IN LISTS ARG_DEPS)
      if(NOT dep MATCHES "^qx_")
        target_link_libraries(qx_unity PUBLIC ${dep})
      endif()
    endforeach()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE qx_unity ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${ARG_SRCS})
  target_include_directories(${target} PUBLIC ${QX_SRC_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# Puts `paths` into the batches of `pool` (qx_unity, unit or concurrency): each file into the
# first batch that holds fewer than QX_UNITY_BATCH files (0: no limit) and no file of its
# package, since the files of one package share a namespace and often the names of their
# file-local helpers. A package is its folder; one whose targets have folders of their own
# names its folder in QX_PACKAGE_DIR for them (qx_package_folders).
function(qx_unity_group pool)
  get_property(batches GLOBAL PROPERTY "QX_UNITY_BATCHES_${pool}")
  if("${batches}" STREQUAL "")
    set(batches 0)
  endif()
  foreach(path IN LISTS ARGN)
    if(QX_PACKAGE_DIR)
      set(dir ${QX_PACKAGE_DIR})
    else()
      cmake_path(GET path PARENT_PATH dir)
    endif()
    set(chosen "")
    set(b 0)
    while(b LESS batches AND "${chosen}" STREQUAL "")
      get_property(dirs GLOBAL PROPERTY "QX_UNITY_DIRS_${pool}_${b}")
      list(LENGTH dirs size)
      if((QX_UNITY_BATCH EQUAL 0 OR size LESS QX_UNITY_BATCH) AND NOT "${dir}" IN_LIST dirs)
        set(chosen ${b})
      endif()
      math(EXPR b "${b} + 1")
    endwhile()
    if("${chosen}" STREQUAL "")
      set(chosen ${batches})
      math(EXPR batches "${batches} + 1")
    endif()
    set_property(GLOBAL APPEND PROPERTY "QX_UNITY_DIRS_${pool}_${chosen}" "${dir}")
    set_source_files_properties(${path} DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES
                                UNITY_GROUP "${pool}_${chosen}")
  endforeach()
  set_property(GLOBAL PROPERTY "QX_UNITY_BATCHES_${pool}" ${batches})
endfunction()

# The folders of one package's targets, under the package's folder: added with the package's
# folder as QX_PACKAGE_DIR, since their files share its namespace.
macro(qx_package_folders)
  set(QX_PACKAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(folder ${ARGN})
    add_subdirectory(${folder})
  endforeach()
  unset(QX_PACKAGE_DIR)
endmacro()

# The tests of `target` run the Go capture-agent peer (tests/peers/capture_agent): it is built
# first where Go is installed; without Go the tests that need it are skipped.
function(qx_test_uses_capture_agent_peer target)
  if(TARGET ${target})
    find_program(QX_GO go)
    if(QX_GO)
      add_dependencies(${target} qx_capture_agent_peer)
    endif()
  endif()
endfunction()

# Options for one file of a package, set where the target that compiles it is defined (with
# QX_UNITY, the top folder; such a file is compiled alone).
function(qx_source_options target file)
  qx_absolute(path ${file})
  if(QX_UNITY)
    set_source_files_properties(${path} DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES
                                COMPILE_OPTIONS "${ARGN}")
  else()
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
                                COMPILE_OPTIONS "${ARGN}")
  endif()
endfunction()

function(qx_test target)
  if(NOT QX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY;OWN_BINARY" "" "SRCS;DEPS" ${ARGN})
  if(QX_TSAN AND NOT ARG_CONCURRENCY)
    return()
  endif()
  # One label: a binary's suites all carry it.
  set(labels unit)
  if(ARG_CONCURRENCY)
    set(labels concurrency)
  endif()
  if(QX_UNITY AND NOT ARG_OWN_BINARY)
    qx_absolute(srcs ${ARG_SRCS})
    qx_unity_group(${labels} ${srcs})
    set_property(GLOBAL APPEND PROPERTY QX_UNITY_TEST_SRCS_${labels} ${srcs})
    set_property(GLOBAL APPEND PROPERTY QX_UNITY_TEST_DEPS_${labels} ${ARG_DEPS})
    add_custom_target(${target})
    set_property(GLOBAL APPEND PROPERTY QX_UNITY_TEST_HANDLES_${labels} ${target})
    return()
  endif()
  if(ARG_CONCURRENCY)
    set_property(GLOBAL APPEND PROPERTY QX_CONCURRENCY_TESTS ${target})
  endif()
  qx_test_binary(${target} ${labels} SRCS ${ARG_SRCS} DEPS ${ARG_DEPS})
endfunction()

# A GoogleTest binary of `srcs`, run by the tests' main, its suites registered with CTest.
function(qx_test_binary target labels)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SRCS})
  target_compile_options(${target} PRIVATE ${QX_TEST_CODE_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  qx_link_test_main(${target})
  # Tests may use the shared test-peer helpers under tests/ (tests/peers/...).
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  qx_link_test_paths(${target})
  qx_register_suites(${target} ${labels})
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

# With QX_UNITY: the two test binaries, once every qx_test has been called.
function(qx_unity_tests)
  if(NOT QX_UNITY OR NOT QX_TESTS)
    return()
  endif()
  foreach(labels unit concurrency)
    get_property(srcs GLOBAL PROPERTY QX_UNITY_TEST_SRCS_${labels})
    if(NOT srcs)
      continue()
    endif()
    get_property(deps GLOBAL PROPERTY QX_UNITY_TEST_DEPS_${labels})
    get_property(handles GLOBAL PROPERTY QX_UNITY_TEST_HANDLES_${labels})
    list(REMOVE_DUPLICATES deps)
    set(target qx_${labels}_tests)
    qx_test_binary(${target} ${labels} SRCS ${srcs} DEPS ${deps})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    add_dependencies(${target} ${handles})
  endforeach()
endfunction()
