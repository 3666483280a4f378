// The headline figure: how far apart two PCs of one party sound while a song plays. A host and a
// member, each with its own headless page host on its own speaker, both speakers recorded on one
// sample clock whose place on the host's clock is read as the recording grows; the party's own
// tasks run (position rounds, the clock). Every few seconds, the song position each speaker
// sounded is found by matching 1 s of its channel against the film's track, which gives each
// device's error against the party clock and the offset between the two devices (over 0: the
// host's speaker sounds later).
//   steady: windows from 15 s after each start instant (the tight start over), songs played
//           again and again until PALIMBROSA_INSTEP_MINUTES (default 10) of play were sampled;
//   seek:   windows 1 s and 4 s after each of 10 seeks to places across the film;
//   jitter: one player alone, its own error's distance from its median error over the steady
//           windows (what a single device wobbles by, with no party involved).
// Run with the member across network namespaces (the default) and on loopback beside the host.
// Reports the absolute median and 95th percentile (ms) of each, the steady signed median, and
// the windows measured (NAME_count). PALIMBROSA_INSTEP_TRACE=1 prints every window beside both
// engines' own drift readings, then both engines' lines. Compare: the engine's deadband 30 ms
// (22 ms in the tight start); an echo is heard from about 20 to 30 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kFilmMs = 120000;  // the noise track's length
constexpr int kTightMs = 15000;
constexpr int kEveryMs = 3000;
constexpr int kMatchMs = 1000;
constexpr int kSeeks = 10;

const bool kTrace = std::getenv("PALIMBROSA_INSTEP_TRACE") != nullptr;

// Each engine's own readings, for the trace: the drift loop's last one and its age, where the fine
// clock's t0 puts the player against the schedule now (over 0: ahead), the trim, the start lead
// its presses are given, and its pulls inside the deadband (when, and the readings since).
std::string engineDrifts(e2e::SoundParty& party) {
  const std::string expr =
      "(() => { const e = " + e2e::kStageFrame +
      ".broxPlayer.engine; const t0 = e.timelineT0(), at = e.partyPlaceMs(); return e.lastDriftMs"
      " + '@' + Math.round(e.now() - e.lastDriftAt) + ' fine ' + (t0 > -1e15 && at > -1e15 ?"
      " Math.round(e.now() - t0 - at) : '?') + ' trim ' + e.aim.trim + ' lead ' +"
      " e.startLeadMs() + ' pulled ' + (e.now() - e.lastPullAt) + ' ago, readings ' + (e.pull ?"
      " e.pull.readings.join('/') : '-'); })()";
  return "host " + party.hostPage().ask(expr) + " member " + party.memberPage().ask(expr);
}

// Each speaker's lateness over the window from `at`; with PALIMBROSA_INSTEP_TRACE set, printed
// beside what both engines read in its middle, so a reading the sound does not bear out shows.
e2e::SoundParty::Lates window(e2e::SoundParty& party, const std::string& label, int64_t at,
                              int64_t anchor, int64_t pos) {
  std::string engines;
  if (kTrace) {
    party.waitHostClock(at + kMatchMs / 2);
    engines = engineDrifts(party);
  }
  party.waitHostClock(at + kMatchMs);
  const e2e::SoundParty::Lates w = party.latesAt(at, kMatchMs, anchor, pos);
  if (kTrace)
    std::fprintf(stderr, "%s: host %+.1f member %+.1f · engines %s\n", label.c_str(), w.host,
                 w.member, engines.c_str());
  return w;
}

void BM_InStepOffset(benchmark::State& state) {
  const bool loopback = state.range(0) == 1;
  const char* env = std::getenv("PALIMBROSA_INSTEP_MINUTES");
  const double minutes = env ? std::atof(env) : 10.0;
  for (auto _ : state) {
    e2e::SoundParty party(loopback);
    if (!bench::measuring(state, party)) return;
    std::vector<double> steady, seeks, hostErr;
    const int wanted = static_cast<int>(minutes * 60000 / kEveryMs);
    while (static_cast<int>(steady.size()) < wanted) {
      const int64_t anchor = party.loadFilm();
      if (anchor <= 0) break;
      const int64_t pos = party.statePos();
      size_t measured = steady.size();
      for (int64_t at = anchor + kTightMs;
           at + kMatchMs < anchor + kFilmMs - pos - 2000 && static_cast<int>(steady.size()) < wanted;
           at += kEveryMs) {
        const e2e::SoundParty::Lates w =
            window(party, "steady " + std::to_string((at - anchor) / 1000) + " s", at, anchor, pos);
        if (w.both()) {
          steady.push_back(w.host - w.member);
          hostErr.push_back(w.host);
        }
      }
      if (steady.size() == measured) break;  // a song that never sounded in step: give up
    }
    // The seeks on a fresh start of the film, well before its end.
    if (const int64_t anchor = party.loadFilm(); anchor > 0) party.waitHostClock(anchor + kTightMs);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> place(10000, kFilmMs - 30000);
    for (int i = 0; i < kSeeks; i++) {
      const int64_t anchor = party.seek(place(rng));
      if (anchor <= 0) continue;
      const int64_t pos = party.statePos();
      for (int64_t after : {1000, 4000}) {
        const e2e::SoundParty::Lates w =
            window(party, "seek " + std::to_string(i) + " +" + std::to_string(after) + " ms",
                   anchor + after, anchor, pos);
        if (w.both()) seeks.push_back(w.host - w.member);
      }
    }
    if (kTrace)  // both engines' own lines, the start stories and the nudges among them
      for (app::App* a : {&party.hostApp(), &party.memberApp()})
        for (const std::string& l : a->recorderRef().Tail(400))
          std::fprintf(stderr, "%s %s\n", a == &party.hostApp() ? "host" : "member", l.c_str());
    if (steady.empty()) {
      state.SkipWithError("no steady window could be measured");
      return;
    }
    bench::reportSpread(state, "steady", steady);
    state.counters["steady_signed_median_ms"] = pick(steady, 50);
    bench::reportSpread(state, "seek", seeks);
    bench::reportSpread(state, "one_player_jitter", bench::fromMedian(hostErr));
  }
}
BENCHMARK(BM_InStepOffset)
    ->ArgName("loopback")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
