// The screen wall's planners on a four-panel L of mixed screens: every panel plans the wall
// again whenever a size, the seam or the fill changes. Times PlanGrid in announced pixels and
// PlanMm in micrometres, and reports the allocations of a call. The goal: allocations only for
// the result's lists (2 for PlanGrid, 3 for PlanMm).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../tests/counting_new.h"
#include "engine/wallplan.h"

namespace {

using namespace palimbrosa;

// A phone, a tablet and two PCs: three down the left, one beside the top.
const std::vector<int32_t> kWs{412, 800, 1280, 1600};
const std::vector<int32_t> kHs{915, 1280, 800, 900};
const std::vector<int32_t> kGx{0, 1, 0, 0};
const std::vector<int32_t> kGy{0, 0, 1, 2};
const std::vector<int32_t> kUms{65, 120, 250, 280};

template <typename Plan>
void Measure(benchmark::State& state, Plan plan) {
  const long before = palimbrosa::testing::AllocationCount();
  int32_t fill = 0;
  for (auto _ : state) {
    fill = (fill + 7) % 101;  // a fill slider that moves, so nothing is planned twice alike
    engine::WallPlan p = plan(fill);
    benchmark::DoNotOptimize(p);
  }
  const long used = palimbrosa::testing::AllocationCount() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
}

void BM_PlanGrid(benchmark::State& state) {
  Measure(state, [](int32_t fill) { return engine::PlanGrid(kWs, kHs, kGx, kGy, 24, true, fill); });
}
BENCHMARK(BM_PlanGrid);

void BM_PlanMm(benchmark::State& state) {
  Measure(state, [](int32_t fill) {
    return engine::PlanMm(kWs, kHs, kGx, kGy, 24, std::span<const int32_t>(kUms), 3, true, fill);
  });
}
BENCHMARK(BM_PlanMm);

}  // namespace
