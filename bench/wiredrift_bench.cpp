// How quickly the position wire moves a phone that drifted, with whole programs across
// namespaces: a PC hosts a song with the deck (its stage frame reporting its player), two phones
// report every 1.5 s; from P2's player falling 100 ms behind to the "drift" that moves it back,
// once the song's relock window is over. p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "party_e2e/wireparty.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

// Longer than the host's settling after a move, so that each drift starts from a quiet wire; the
// extra steps through the solve's 4.5 s cadence, so that the drifts do not all fall on one phase.
constexpr int64_t kBetweenMs = 6000;
constexpr int64_t kPhaseStepMs = 700;
constexpr int64_t kCadenceMs = 4500;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

bool movesP2(const Object& o) {
  const auto adj = o.find("adj");
  return adj != o.end() && adj->second.isObject() && adj->second.object().count("ph-p2");
}

void BM_DriftToMove(benchmark::State& state) {
  Lab lab(3);
  Peer* a = lab.ok() ? hostWithoutRounds(lab) : nullptr;
  if (!a) {
    state.SkipWithError("no party hosted in a namespace (root and ip(8) are needed)");
    return;
  }
  WirePhone p2(lab.ns(2), Lab::ip(1), "ph-p2", "P2");
  WirePhone p3(lab.ns(3), Lab::ip(1), "ph-p3", "P3");
  if (!p2.waitLine("welcome") || !p3.waitLine("welcome")) {
    state.SkipWithError("the phones were not welcomed");
    return;
  }
  StageFrame stage(*a);
  a->send({{"m", "loadYt"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "A song"}});
  a->send({{"m", "play"}});
  p2.reporting(true);
  p3.reporting(true);
  if (!a->waitLog(": players locked in ")) {
    state.SkipWithError("the players did not lock");
    return;
  }
  std::vector<double> ms;
  int64_t phase = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBetweenMs + phase));
    phase = (phase + kPhaseStepMs) % kCadenceMs;
    const size_t from = p2.count();
    const auto t0 = Clock::now();
    p2.offset(100);
    p2.reporting(true);
    auto drift = p2.waitLine("drift", movesP2, from);
    const auto t1 = Clock::now();
    if (!drift || p2.offset() != 0) {
      state.SkipWithError("P2 was not moved back by 100 ms");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["drift_p50_ms"] = percentile(ms, 0.5);
  state.counters["drift_p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_DriftToMove)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
