# palimbrosa_package(NAME DEPS dep...)
# One static library per package: every .cpp in the package's folder, headers reached as
# "<package>/<file>.h" from src/. The library is palimbrosa_<name>, aliased palimbrosa::<name>.
function(palimbrosa_package name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(palimbrosa_${name} STATIC ${sources})
  add_library(palimbrosa::${name} ALIAS palimbrosa_${name})
  target_include_directories(palimbrosa_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(palimbrosa_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# palimbrosa_test_binary(NAME dep...)
# The GoogleTest binary NAME_tests of the calling folder, from every *_test.cpp in it, linked to
# the deps. TEST_SOURCE_DIR points the tests at their fixtures.
function(palimbrosa_test_binary name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}" REPO_ROOT="${CMAKE_SOURCE_DIR}")
endfunction()

# palimbrosa_tests(NAME DEPS dep...)
# One GoogleTest binary per test folder (palimbrosa_test_binary), each test registered with
# ctest.
function(palimbrosa_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  palimbrosa_test_binary(${name} ${ARG_DEPS})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# palimbrosa_benchmark(NAME DEPS dep...): bench/NAME_bench.cpp with Google Benchmark.
function(palimbrosa_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name}_bench ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark
                        benchmark::benchmark_main)
  add_dependencies(benchmarks ${name}_bench)
endfunction()
