# palimbrosa_browser_tests(NAME DEPS dep... [SHARED suite...] [EACH suite...] [ALONE suite...])
# The folder's test binary (palimbrosa_test_binary), some of whose suites drive a real browser:
# - SHARED: suites whose cases share what the suite's set-up starts (one browser). Each runs as
#   one ctest test, so that the browser is started once for all its cases, where one process
#   per case would start one per case.
# - EACH: suites whose every case starts a browser (or a whole program) of its own. They stay
#   one ctest test per case, so that ctest can spread them.
# - ALONE: like EACH, but each case runs in the serial tier, where no other tier's test takes
#   the processor from it: they read timings of a few milliseconds off real recordings, which a
#   machine busy with other tests smears.
# A browser test keeps several processes busy while it starts, so it takes two of ctest's job
# slots: a loaded machine runs fewer of them side by side, and a two-core machine runs each
# alone. The browser tests carry the label "browser": make test runs them in a ctest run of their
# own (scripts/run-tests.sh). Every other suite is one ctest test (palimbrosa_discover_rest).
function(palimbrosa_browser_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;SHARED;EACH;ALONE" ${ARGN})
  palimbrosa_test_binary(${name} ${ARG_DEPS})

  set(browser_suites "")
  foreach(suite ${ARG_SHARED})
    list(APPEND browser_suites "${suite}")
    add_test(NAME ${suite} COMMAND ${name}_tests --gtest_filter=${suite}.*)
    # A misspelt suite would otherwise pass having run nothing.
    set_tests_properties(${suite} PROPERTIES TIMEOUT 600 PROCESSORS 2 COST 60 LABELS browser
                         FAIL_REGULAR_EXPRESSION "Running 0 tests from 0 test suites")
  endforeach()
  # Each case of EACH runs browsers and sound servers of its own, often two whole programs: four
  # cores apiece keeps their timing from starving under a parallel run.
  # They are started first, as the page suites are.
  palimbrosa_discover_cases(${name} "${ARG_EACH}" PROCESSORS 4 COST 60 LABELS browser)
  palimbrosa_discover_cases(${name} "${ARG_ALONE}" ${PALIMBROSA_SERIAL_TEST})
  if(ARG_ALONE)
    palimbrosa_serial_binary(${name}_tests)
  endif()
  list(APPEND browser_suites ${ARG_EACH} ${ARG_ALONE})
  palimbrosa_discover_rest(${name} "${browser_suites}")
endfunction()
