// The product's headline figure: how far apart two PCs of one party sound the same song. A host
// and a member on loopback, each with its own headless page host on its own speaker (a
// PulseAudio sink); both speakers recorded on one sample clock; the host starts the same
// catalogue film (a local noise track) 20 times, and each start's offset between the two
// speakers is read by cross-correlation over the 2 s after its start instant. Reports the
// offset's median and 95th percentile (absolute, ms), its signed median, and the starts measured.
#include <benchmark/benchmark.h>

#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kStarts = 20;
constexpr int kMeasureMs = 2000;

void BM_PartySoundOffset(benchmark::State& state) {
  for (auto _ : state) {
    e2e::SoundParty party;
    if (!bench::started(state, party)) return;
    std::vector<double> signedMs;
    for (int i = 0; i < kStarts; i++) {
      const int64_t start = party.loadFilm();
      if (start <= 0) continue;
      e2e::Offset o = party.offsetAfter(start, kMeasureMs);
      if (!o.found) continue;
      signedMs.push_back(o.ms);
    }
    if (signedMs.empty()) {
      state.SkipWithError("no start could be measured");
      return;
    }
    const std::vector<double> absMs = bench::absolute(signedMs);
    state.counters["median_ms"] = pick(absMs, 50);
    state.counters["p95_ms"] = pick(absMs, 95);
    state.counters["signed_median_ms"] = pick(signedMs, 50);
    state.counters["starts"] = static_cast<double>(absMs.size());
  }
}
BENCHMARK(BM_PartySoundOffset)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
