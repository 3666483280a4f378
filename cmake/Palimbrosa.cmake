# The properties of a test of the serial tier (label "serial"): it reads milliseconds off real
# sound or real time, which a machine busy with other tests smears. make test runs the tier at the
# usual priority, one test at a time or in lanes of cores of their own (scripts/run-tests.sh),
# with everything else in the idle class beside it (scripts/test-phases.sh); a plain ctest run
# starts nothing beside a serial test.
set(PALIMBROSA_SERIAL_TEST RUN_SERIAL TRUE LABELS serial)

# The serial tier's tests other than its page suites start as soon as the binaries they run are
# built (the target serial_tier, made in tests/CMakeLists.txt), and the rest of the test build
# goes on beside them.
function(palimbrosa_serial_binary target)
  set_property(GLOBAL APPEND PROPERTY PALIMBROSA_SERIAL_BINARIES ${target})
endfunction()

# palimbrosa_package(NAME DEPS dep...)
# One static library per package: every .cpp in the package's folder, headers reached as
# "<package>/<file>.h" from src/. The library is palimbrosa_<name>, aliased palimbrosa::<name>.
function(palimbrosa_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A package folder whose first file is still being written is left out until it has one.
  if(NOT sources)
    return()
  endif()
  add_library(palimbrosa_${name} STATIC ${sources})
  # The sanitized and fuzz builds, which only the tests use, compile a package eight files to a
  # compiler run; the program people run is compiled a file at a time. Helpers private to a file
  # therefore carry names no other file of the package uses.
  if(PALIMBROSA_SANITIZE OR PALIMBROSA_TSAN OR PALIMBROSA_FUZZ)
    set_target_properties(palimbrosa_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  add_library(palimbrosa::${name} ALIAS palimbrosa_${name})
  target_include_directories(palimbrosa_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(palimbrosa_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# palimbrosa_test_binary(NAME dep...)
# The GoogleTest binary NAME_tests of the calling folder, from every *_test.cpp in it, linked to
# the deps. TEST_SOURCE_DIR points the tests at their fixtures.
function(palimbrosa_test_binary name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  palimbrosa_gtest_executable(${name}_tests "${sources}" ${ARGN})
endfunction()

# A GoogleTest executable of the calling folder from the sources, linked to the deps.
function(palimbrosa_gtest_executable target sources)
  add_executable(${target} ${sources})
  # Eight test files to a compiler run: alone, each spent most of its time reading and
  # instantiating the same headers (GoogleTest, the App) again. Each test file keeps its helpers
  # in a namespace named after the file, so the files of a batch never see each other's.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" REPO_ROOT="${CMAKE_SOURCE_DIR}")
endfunction()

# The GoogleTest filter of the ALONE entries: a suite stands for all its cases, Suite.Case for
# itself.
function(palimbrosa_alone_filter out suites)
  set(filters "")
  foreach(entry ${suites})
    if(entry MATCHES "\\.")
      list(APPEND filters ${entry})
    else()
      list(APPEND filters "${entry}.*")
    endif()
  endforeach()
  list(JOIN filters ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# Every case of the suites as a ctest test of its own, with the given test properties.
function(palimbrosa_discover_cases name suites)
  if(NOT suites)
    return()
  endif()
  palimbrosa_alone_filter(filter "${suites}")
  gtest_discover_tests(${name}_tests TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 ${ARGN})
endfunction()

# Every case but those of the suites, one ctest test each.
function(palimbrosa_discover_rest name suites)
  set(filter "")
  if(suites)
    palimbrosa_alone_filter(filter "${suites}")
    set(filter "-${filter}")
  endif()
  gtest_discover_tests(${name}_tests TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600)
endfunction()

# palimbrosa_tests(NAME DEPS dep... [ALONE suite-or-case...] [ONE_PORT suite...])
# One GoogleTest binary per test folder (palimbrosa_test_binary), each test registered with
# ctest. ALONE: suites that read milliseconds off real sound (or single cases, Suite.Case, that
# read time a busy machine stretches); each of their cases runs in the serial tier, where no
# other tier's test takes the processor from it, since a machine busy with other tests smears
# what they read.
# ONE_PORT: suites whose cases bind a fixed port of the program's (the voice's UDP port) in the
# one namespace the suite runs in: they run one at a time, beside the other tests.
function(palimbrosa_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE;ONE_PORT" ${ARGN})
  palimbrosa_test_binary(${name} ${ARG_DEPS})
  if(NOT TARGET ${name}_tests)
    return()
  endif()
  palimbrosa_discover_cases(${name} "${ARG_ALONE}" ${PALIMBROSA_SERIAL_TEST})
  if(ARG_ALONE)
    palimbrosa_serial_binary(${name}_tests)
  endif()
  palimbrosa_discover_cases(${name} "${ARG_ONE_PORT}" RESOURCE_LOCK ${name}_fixed_port)
  palimbrosa_discover_rest(${name} "${ARG_ALONE};${ARG_ONE_PORT}")
endfunction()

# palimbrosa_race_tests(NAME FILES file... DEPS dep...)
# The ThreadSanitizer build compiles again only the test files that hold race tests (the given
# files and every *_race_test.cpp of the folder) as NAME_race_tests: the rest of the suite tells
# ThreadSanitizer nothing new, and compiling it twice made up a good part of the build.
function(palimbrosa_race_tests name)
  if(NOT PALIMBROSA_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  file(GLOB races CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_race_test.cpp)
  list(TRANSFORM ARG_FILES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  palimbrosa_gtest_executable(${name}_race_tests "${races};${ARG_FILES}" ${ARG_DEPS})
endfunction()

# palimbrosa_benchmark(NAME DEPS dep...): bench/NAME_bench.cpp with Google Benchmark, and a main
# whose exit status fails when a benchmark stopped with an error (its goal or table missed).
function(palimbrosa_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TARGET palimbrosa_bench_main)
    add_library(palimbrosa_bench_main STATIC ${CMAKE_SOURCE_DIR}/bench/bench_main.cpp)
    target_link_libraries(palimbrosa_bench_main PUBLIC benchmark::benchmark)
  endif()
  add_executable(${name}_bench ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark
                        palimbrosa_bench_main)
  # Benchmarks that run the lab read the repository's files (the string tables) as the tests do.
  target_compile_definitions(${name}_bench PRIVATE REPO_ROOT="${CMAKE_SOURCE_DIR}")
  add_dependencies(benchmarks ${name}_bench)
endfunction()
