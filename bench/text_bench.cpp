// The text routines that run on every party line and page message, on the short ASCII texts
// that make up most of them (names, titles, ids). Besides the time, each benchmark reports
// allocs_per_call, counted by this binary's own global operator new: it should read 0.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "../tests/counting_new.h"
#include "jrt/text.h"
#include "wire/guard.h"

namespace {

using namespace palimbrosa;

// Each at most 15 bytes, what a std::string holds without the heap.
constexpr std::array<std::string_view, 4> kTexts = {"Alice", " Kitchen PC\t", "Bob's phone",
                                                    "DJ  Night\r\n"};

template <typename F>
void Measure(benchmark::State& state, F f) {
  size_t i = 0;
  long before = palimbrosa::testing::AllocationCount();
  for (auto _ : state) {
    std::string_view in = kTexts[i++ % kTexts.size()];
    benchmark::DoNotOptimize(in);
    auto out = f(in);
    benchmark::DoNotOptimize(out);
  }
  long used = palimbrosa::testing::AllocationCount() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
}

void BM_Len(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return jrt::Len(s); });
}
void BM_Trim(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return jrt::Trim(s); });
}
void BM_TruncateUncut(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return jrt::Truncate(s, 24); });
}
void BM_TruncateCut(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return jrt::Truncate(s, 4); });
}
void BM_Text(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return wire::Text(s, 160); });
}
void BM_Name(benchmark::State& state) {
  Measure(state, [](std::string_view s) { return wire::Name(s, 24); });
}

BENCHMARK(BM_Len);
BENCHMARK(BM_Trim);
BENCHMARK(BM_TruncateUncut);
BENCHMARK(BM_TruncateCut);
BENCHMARK(BM_Text);
BENCHMARK(BM_Name);

}  // namespace
