# Writes CTEST_FILE: one CTest test per GoogleTest suite of TEST_EXECUTABLE, named for the
# suite, which runs the suite's tests in one process (`--gtest_filter=<suite>.*`). A suite's
# tests share its SetUpTestSuite (a test peer started once, not once per test), and a process
# is started once per suite instead of once per test.
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_WORKING_DIR=... -D TEST_LABELS=... -D TEST_TIMEOUT=...
#         -D DISCOVERY_TIMEOUT=... -D CTEST_FILE=... -P qx_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                TIMEOUT ${DISCOVERY_TIMEOUT}
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n"
                      "${listing}${errors}")
endif()

# Suite lines end in a dot ("Suite." or, typed, "Suite/0.  # TypeParam = int"); test lines are
# indented.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suites 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}]==] \"${TEST_EXECUTABLE}\" [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${TEST_WORKING_DIR}\""
      " LABELS \"${TEST_LABELS}\" TIMEOUT ${TEST_TIMEOUT} SKIP_RETURN_CODE 77)\n")
    math(EXPR suites "${suites} + 1")
  endif()
endforeach()
if(suites EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
