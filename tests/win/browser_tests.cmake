# palimbrosa_browser_tests(NAME DEPS dep... SUITES suite...)
# A test binary built like palimbrosa_tests() (every *_test.cpp of the folder), whose suites
# that drive a real browser run as one ctest test each: a suite's cases then share one process
# and what its set-up starts (one browser, where the cases allow it), where one process per case
# would start a browser per case. Every other case is registered one per process as usual.
#
# A browser test keeps several processes busy while it starts, so it takes two of ctest's job
# slots: a loaded machine runs fewer of them side by side, and a two-core machine runs each alone.
function(palimbrosa_browser_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUITES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" REPO_ROOT="${CMAKE_SOURCE_DIR}")

  set(suites "")
  foreach(suite ${ARG_SUITES})
    list(APPEND suites "${suite}.*")
    add_test(NAME ${suite} COMMAND ${name}_tests --gtest_filter=${suite}.*)
    # A misspelt suite would otherwise pass having run nothing.
    set_tests_properties(${suite} PROPERTIES TIMEOUT 600 PROCESSORS 2
                         FAIL_REGULAR_EXPRESSION "Running 0 tests from 0 test suites")
  endforeach()
  list(JOIN suites ":" browser_filter)
  gtest_discover_tests(${name}_tests TEST_FILTER "-${browser_filter}" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()
