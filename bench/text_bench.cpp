// The text routines that run on every party line and page message, on the short ASCII texts
// that make up most of them (names, titles, ids). Besides the time, each benchmark reports
// allocs_per_call, counted by this binary's own global operator new: it should read 0.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

#include "jrt/text.h"
#include "wire/guard.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// libstdc++'s array and nothrow forms call this one, so it sees every allocation of the strings
// measured here. Kept out of line: inlined, g++ 12 takes the free below for a mismatched delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace palimbrosa;

// Each at most 15 bytes, what a std::string holds without the heap.
constexpr std::array<std::string_view, 4> kTexts = {"Alice", " Kitchen PC\t", "Bob's phone",
                                                    "DJ  Night\r\n"};

template <typename F>
void Measure(benchmark::State& state, F f) {
  size_t i = 0;
  long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::string_view in = kTexts[i++ % kTexts.size()];
    benchmark::DoNotOptimize(in);
    auto out = f(in);
    benchmark::DoNotOptimize(out);
  }
  long used = allocations.load(std::memory_order_relaxed) - before;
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
