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

# The sanitized and fuzz builds compile about 130 batches of files, and every batch read the
# standard library, fmt and, in the tests, GoogleTest again before its own code: two to four of
# its seconds, a fifth of the test build. Each of these builds precompiles those headers once,
# for the packages and once more with GoogleTest for the test programs, and every batch reads
# the precompiled form. Only headers that never change with our code go in, so an edit
# rebuilds no more than before; the program people build is compiled without, which is where
# a file that forgot an include of its own still fails.
set(PALIMBROSA_PCH_STD <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable>
    <cstdint> <cstdio> <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future>
    <limits> <list> <map> <memory> <mutex> <optional> <random> <set> <span> <sstream>
    <stop_token> <string> <string_view> <thread> <unordered_map> <utility> <vector>
    <fmt/format.h>)
if(PALIMBROSA_SANITIZE OR PALIMBROSA_TSAN OR PALIMBROSA_FUZZ)
  set(PALIMBROSA_PCH ON)
  # The compiler takes a precompiled header only where the macros it was made with stand the
  # same; the sound server's flags define _REENTRANT in some packages, so every file is
  # compiled as a threaded one, as it is linked.
  add_compile_options(-pthread)
endif()

# The target whose precompiled header the others reuse: KIND is lib or test.
function(palimbrosa_pch_holder kind)
  set(holder palimbrosa_pch_${kind})
  if(TARGET ${holder})
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/${kind}.cpp CONTENT "")
  add_library(${holder} OBJECT ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  target_link_libraries(${holder} PRIVATE fmt::fmt Threads::Threads)
  set(headers ${PALIMBROSA_PCH_STD})
  if(kind STREQUAL "test")
    target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# TARGET reads the precompiled header of KIND (lib or test) in the builds that have one.
function(palimbrosa_use_pch target kind)
  if(NOT PALIMBROSA_PCH)
    return()
  endif()
  palimbrosa_pch_holder(${kind})
  # The precompiled header was made with fmt's definitions; a reader must be compiled with the
  # same ones for the compiler to take it.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM palimbrosa_pch_${kind})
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
  palimbrosa_use_pch(palimbrosa_${name} lib)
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
  palimbrosa_use_pch(${target} test)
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

# Every case but those of the suites, one ctest test for each suite: its cases run one after
# another in one start of the program. A sanitized test program takes a fifth of a second of the
# processor to start and to check for leaks at its end, which one start a case spent 1,300 times
# over, a few minutes of a two-core machine; a suite's cases share their fixtures and were
# written to run together, as the program runs them when asked for a suite.
function(palimbrosa_discover_rest name suites)
  set(exclude "")
  if(suites)
    palimbrosa_alone_filter(exclude "${suites}")
  endif()
  set(target ${name}_tests)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BIN=$<TARGET_FILE:${target}> -D EXCLUDE=${exclude}
            -D OUT=${listed} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D PREFIX=${name}
            -P ${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake
    BYPRODUCTS ${listed} VERBATIM)
  # ctest reads the list once the program is built; until then the program's tests are one that
  # fails, saying so.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(CONFIGURE OUTPUT ${include} CONTENT [=[
if(EXISTS "@listed@")
  include("@listed@")
else()
  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)
endif()
]=] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# palimbrosa_tests(NAME DEPS dep... [ALONE suite-or-case...] [ONE_PORT suite...] [EACH suite...])
# One GoogleTest binary per test folder (palimbrosa_test_binary), each test registered with
# ctest. ALONE: suites that read milliseconds off real sound (or single cases, Suite.Case, that
# read time a busy machine stretches); each of their cases runs in the serial tier, where no
# other tier's test takes the processor from it, since a machine busy with other tests smears
# what they read.
# ONE_PORT: suites whose cases bind a fixed port of the program's (the voice's UDP port) in the
# one namespace the suite runs in: they run one at a time, beside the other tests.
# EACH: suites whose cases take tens of seconds each (whole programs waited on, long searches):
# one ctest test per case, so that ctest spreads them over the cores.
# Every other suite is one ctest test.
function(palimbrosa_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE;ONE_PORT;EACH" ${ARGN})
  palimbrosa_test_binary(${name} ${ARG_DEPS})
  if(NOT TARGET ${name}_tests)
    return()
  endif()
  palimbrosa_discover_cases(${name} "${ARG_ALONE}" ${PALIMBROSA_SERIAL_TEST})
  if(ARG_ALONE)
    palimbrosa_serial_binary(${name}_tests)
  endif()
  palimbrosa_discover_cases(${name} "${ARG_ONE_PORT}" RESOURCE_LOCK ${name}_fixed_port)
  palimbrosa_discover_cases(${name} "${ARG_EACH}")
  palimbrosa_discover_rest(${name} "${ARG_ALONE};${ARG_ONE_PORT};${ARG_EACH}")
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
