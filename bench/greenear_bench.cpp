// What a green light means to the ear: a host and a member, each in its own network namespace
// with its own headless page host on its own speaker, both speakers recorded on one sample clock.
// The host starts the same film (a local noise track) a few times; once both PCs show the light
// green, the offset between the speakers is read by cross-correlation over consecutive 2 s
// windows, keeping only windows through which the light stayed green on both. Reports the
// offset's median and 95th percentile (absolute, ms), its signed median, and the windows kept.
#include <benchmark/benchmark.h>

#include "app/timing/timing.h"
#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kSongs = 3;
constexpr int kWindowsPerSong = 8;
constexpr int kWindowMs = 2000;
constexpr int kGreenWaitMs = 40000;

// The light one PC shows now: the last "sync" it was sent, counted from `from` on.
int lightNow(e2e::SoundParty& party, bool host, size_t from) {
  const std::vector<wire::Object> shown = party.sentTo(host, "sync");
  return shown.size() > from ? wire::OptInt(&shown.back(), "s", 0) : 0;
}

bool bothGreen(e2e::SoundParty& party, size_t hostFrom, size_t memberFrom) {
  return lightNow(party, true, hostFrom) == 2 && lightNow(party, false, memberFrom) == 2;
}

void BM_GreenLightOffset(benchmark::State& state) {
  for (auto _ : state) {
    e2e::SoundParty party;
    if (!bench::started(state, party)) return;
    party.startTasks();
    std::vector<double> signedMs;
    int notGreen = 0;
    for (int song = 0; song < kSongs; song++) {
      // Lights shown before this start belong to the last song.
      const size_t hostFrom = party.sentTo(true, "sync").size();
      const size_t memberFrom = party.sentTo(false, "sync").size();
      if (party.loadFilm() <= 0) continue;
      bool green = false;
      for (int waited = 0; waited < kGreenWaitMs && !green; waited += 100) {
        green = bothGreen(party, hostFrom, memberFrom);
        if (!green) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!green) {
        notGreen++;
        continue;
      }
      for (int w = 0; w < kWindowsPerSong; w++) {
        // offsetAfter reads from 300 ms after the instant it is given.
        const int64_t at = party.hostApp().timing().hostNowMs() - 300;
        e2e::Offset o = party.offsetAfter(at, kWindowMs);
        if (!o.found || !bothGreen(party, hostFrom, memberFrom)) continue;
        signedMs.push_back(o.ms);
      }
    }
    if (signedMs.empty()) {
      state.SkipWithError("no window with the light green could be measured");
      return;
    }
    const std::vector<double> absMs = bench::absolute(signedMs);
    state.counters["median_ms"] = pick(absMs, 50);
    state.counters["p95_ms"] = pick(absMs, 95);
    state.counters["signed_median_ms"] = pick(signedMs, 50);
    state.counters["windows"] = static_cast<double>(absMs.size());
    state.counters["songs_never_green"] = notGreen;
  }
}
BENCHMARK(BM_GreenLightOffset)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
