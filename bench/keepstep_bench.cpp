// How far apart two PCs of one party sound around real stalls (the steady play and the seeks
// beside them are instep_bench's). A host and a member, each with its own headless page host on
// its own speaker, both speakers recorded on one sample clock; the party's own tasks run. The
// member's page host answers nothing past the film's first range while held: its player plays
// out each range it has and runs dry (some 43 s and 87 s into the noise track), is held dry for
// 2 s, then gets the rest. Every few seconds the song position each speaker sounded is found by
// matching 1 s of its channel against the track, which gives each device's error against the
// party clock and the offset between the two (over 0: the host's speaker sounds later).
//   before_stall: windows from 15 s after the start instant until the member runs dry;
//   after_stall:  windows 2, 5, 8, 11, 14 and 17 s after the media came back, wherever the member
//                 sounded (a window it was silent in is counted apart, as silent_windows);
//   jitter:       the host alone, its own error's distance from its median error over the
//                 before_stall windows (what a single device wobbles by, with no party involved).
// The film is played PALIMBROSA_KEEPSTEP_FILMS times (default 3: six stalls), with the member
// across network namespaces and on loopback beside the host. Reports the absolute median and
// 95th percentile (ms) of each and the windows measured. Compare: the engine's deadband 30 ms
// (22 ms in the tight start); an echo is heard from about 20 to 30 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/timing/timing.h"
#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::reportSpread;

constexpr int kFilmMs = 120000;
constexpr int kTightMs = 15000;
constexpr int kEveryMs = 3000;
constexpr int kMatchMs = 1000;
constexpr int kSearchMs = 4000;  // either side of where the party clock has the song
constexpr int kHoldMs = 2000;
constexpr int kAfterMs[] = {2000, 5000, 8000, 11000, 14000, 17000};

struct Windows {
  std::vector<double> before, after, hostErr;
  int silent = 0;
};

class StallRun {
 public:
  explicit StallRun(e2e::SoundParty& party) : party_(party) {}

  // One play of the film with a stall at each of its range ends.
  bool play(Windows& w) {
    party_.holdMedia(true, true);
    anchor_ = party_.loadFilm();
    if (anchor_ <= 0) return false;
    pos_ = party_.statePos();
    int64_t at = anchor_ + kTightMs;
    while (true) {
      // Steady windows while the member has data; a window it ran dry in is not steady play.
      int64_t dry = 0;
      while (dry == 0 && at + kMatchMs < anchor_ + kFilmMs - pos_ - 2000) {
        dry = party_.memberRanDry(at + kMatchMs);
        if (dry != 0) break;
        if (auto e = errors(at, kMatchMs)) {
          w.before.push_back(e->first - e->second);
          w.hostErr.push_back(e->first);
        }
        at += kEveryMs;
      }
      if (dry == 0) break;
      party_.waitHostClock(dry + kHoldMs);
      party_.holdMedia(true, false);
      const int64_t released = now();
      // The next range is asked for well before this one is played out: held again.
      party_.waitHostClock(released + 1000);
      party_.holdMedia(true, true);
      for (int after : kAfterMs) {
        if (auto e = errors(released + after, kMatchMs))
          w.after.push_back(e->first - e->second);
        else
          w.silent++;
      }
      at = released + kAfterMs[std::size(kAfterMs) - 1] + kEveryMs;
    }
    party_.holdMedia(true, false);
    return true;
  }

 private:
  int64_t now() { return party_.hostApp().timing().hostNowMs(); }

  // Each speaker's error against the party clock (ms later) over `ms` from `at`.
  std::optional<std::pair<double, double>> errors(int64_t at, int ms) {
    party_.waitHostClock(at + ms);
    const e2e::SoundParty::Lates l = party_.latesAt(at, ms, anchor_, pos_, kSearchMs);
    if (std::isnan(l.host) || std::isnan(l.member)) return std::nullopt;
    return std::make_pair(l.host, l.member);
  }

  e2e::SoundParty& party_;
  int64_t anchor_ = 0;
  int64_t pos_ = 0;
};

void BM_KeepStepStalls(benchmark::State& state) {
  const bool loopback = state.range(0) == 1;
  const char* env = std::getenv("PALIMBROSA_KEEPSTEP_FILMS");
  const int films = env ? std::max(1, std::atoi(env)) : 3;
  for (auto _ : state) {
    e2e::SoundParty party(loopback);
    if (!bench::measuring(state, party)) return;
    Windows w;
    StallRun run(party);
    for (int i = 0; i < films; i++)
      if (!run.play(w)) break;
    if (w.before.empty() || w.after.size() + w.silent == 0) {
      const std::string why = "no stall could be measured: " + std::to_string(w.before.size()) +
                              " windows before, " + std::to_string(w.after.size()) + " after, " +
                              std::to_string(w.silent) + " silent\n" + party.describe();
      state.SkipWithError(why.c_str());
      return;
    }
    reportSpread(state, "before_stall", w.before);
    reportSpread(state, "after_stall", w.after);
    state.counters["after_stall_silent_windows"] = w.silent;
    reportSpread(state, "one_player_jitter", bench::fromMedian(w.hostErr));
  }
}
BENCHMARK(BM_KeepStepStalls)
    ->ArgName("loopback")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
