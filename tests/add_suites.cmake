# Run by CTest before the tests (pellucor_test_suites in CMakeLists.txt): lists the suites of one
# test binary and writes CTEST_FILE, which adds one CTest test per suite, named
# <binary>.<suite>, running that suite alone in one process.
#
# One process per suite keeps what a suite sets up once (SetUpTestSuite: servers, keys, an X
# session) shared by its tests, as GoogleTest means it to be, while CTest still runs suites of one
# binary side by side; a failing suite's output names its failed tests in GoogleTest's summary.
#
# Variables: EXECUTABLE, BINARY (the test binary's name), WORKING_DIRECTORY, TIMEOUT (per suite,
# seconds), SUITES_FILE.
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}"
    "${listing_errors}")
endif()

# A suite's line is its name and a dot, unindented, with a comment for a typed suite
# ("Typed/0.  # TypeParam = int"); its tests follow, indented. The bracket arguments below would
# break on a name holding "]=]", which GoogleTest's names cannot (letters, digits, _ and /).
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(test "${BINARY}.${suite}")
    string(APPEND script
      "add_test([=[${test}]=] [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${test}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=]"
      " TIMEOUT ${TIMEOUT} LABELS [=[${BINARY}]=])\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${SUITES_FILE}" "${script}")
