// The host's solve of one listening round: 12 devices with 10 s envelopes (2000 bins each) on
// the phones' 5 ms grid, read against the reference over the round's lag range. Reported: the
// time per round, and the allocations per round once the solver has seen the round (which must
// be 0: the host solves every few seconds for as long as the party plays). The time column is
// the time of one round, in ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../tests/counting_new.h"
#include "livesync/livesync.h"

namespace palimbrosa::livesync {
namespace {

constexpr int kDevices = 12;
constexpr size_t kBins = 2000;  // 10 s

// A room: music-like bins, each device hearing it up to ±300 ms off, with its own noise.
Envelopes Room(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(0, 0.4f);
  std::vector<float> music(kBins + 200);
  for (size_t i = 0; i < music.size(); ++i)
    music[i] = (i % 23 < 4 || i % 37 < 2 ? 1.0f : 0.15f) * (1 + noise(rng));
  Envelopes envs;
  std::uniform_int_distribution<int> shift(-60, 60);
  for (int d = 0; d < kDevices; ++d) {
    const int s = d == 0 ? 0 : shift(rng);
    std::vector<float> e(kBins);
    for (size_t i = 0; i < kBins; ++i)
      e[i] = music[static_cast<size_t>(100 - s) + i] + noise(rng);
    envs["pc-" + std::to_string(1000000000000000 + d)] = e;
  }
  return envs;
}

void BM_SolveDeadband(benchmark::State& state) {
  const Envelopes envs = Room(7);
  const std::string ref = envs.begin()->first;
  const int maxLagMs = static_cast<int>(state.range(0));
  RoundSolver solver;
  size_t usable = 0;
  for (const Reading& r : solver.Solve(envs, ref, true, maxLagMs, 0))
    usable += r.Usable;
  const long before = palimbrosa::testing::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(solver.Solve(envs, ref, true, maxLagMs, 0).data());
  }
  const auto rounds = static_cast<double>(state.iterations());
  const long allocated = palimbrosa::testing::AllocationCount() - before;
  state.counters["allocs_per_round"] = static_cast<double>(allocated) / rounds;
  state.counters["usable_readings"] = static_cast<double>(usable);
  state.SetLabel("12 devices, 10 s envelopes, lag range ±" + std::to_string(maxLagMs) + " ms");
}
BENCHMARK(BM_SolveDeadband)->Arg(300)->Arg(500)->Arg(700)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::livesync
