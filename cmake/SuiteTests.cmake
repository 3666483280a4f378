# Run after a test program is built (cmake -P): lists its GoogleTest suites and writes one ctest
# test per suite into OUT, each running the suite's cases, but for those EXCLUDE names (a
# GoogleTest filter), in one start of the program.
#   BIN      the test program
#   EXCLUDE  the cases that are registered apart ("" for none)
#   OUT      the file ctest includes
#   WORKDIR  the tests' working folder
#   PREFIX   what the tests' names start with (the program's folder), since two programs may
#            hold suites of one name: a test is named PREFIX/Suite
set(filter "*")
if(EXCLUDE)
  set(filter "*-${EXCLUDE}")
endif()
execute_process(COMMAND "${BIN}" --gtest_list_tests "--gtest_filter=${filter}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, a typed suite's followed by its type; the cases are
  # indented below it.
  if(NOT line MATCHES "^([A-Za-z0-9_/]+)\\.(  #.*)?$")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  set(test "${PREFIX}/${suite}")
  set(run "${suite}.*")
  if(EXCLUDE)
    set(run "${suite}.*-${EXCLUDE}")
  endif()
  string(APPEND script "add_test([=[${test}]=] [=[${BIN}]=] [=[--gtest_filter=${run}]=])\n"
         "set_tests_properties([=[${test}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
         "TIMEOUT 600)\n")
endforeach()
file(WRITE "${OUT}" "${script}")
