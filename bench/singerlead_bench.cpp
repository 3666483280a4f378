// The singer's early music, heard: a host and a member, each with its own headless page host on
// its own speaker, the member's App reading its output as wired earphones. Over 20 songs (the
// film started anew each time) the member is given the mic, and once the lead its page was told
// has stood still the member's song is read off the room's recording: the lead's error is how far
// ahead of the host's song the member's sounds, less the lead told (and, beside it, how much
// earlier than before it sang it sounds against the party clock, less the lead, which takes in
// where the member's player sat in its deadband before the lead's move took that out).
// Every other song the singer's trim moves the lead by +10 or -10 ms first, so the leads told are
// not all one figure. Reports the error's median and 95th percentile (absolute, ms; the goal: p95
// at most 10 ms), its signed median, the leads told and the songs measured; the element of each
// player against its aim, beside them, says which player an error came from.
// PALIMBROSA_SINGERLEAD_TRACE=1 prints, after each song, the member's engine lines on its moves
// and their landings since the song before.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

// First: it names the paths the sound party's headers read.
#include "party_bench.h"

#include "../tests/e2e/singer_party.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kSongs = 20;

const bool kTrace = std::getenv("PALIMBROSA_SINGERLEAD_TRACE") != nullptr;

// The member's lines on its moves and their landings newer than `last` (the newest printed).
void traceMoves(e2e::SingerParty& sp, std::string& last) {
  const std::vector<std::string> tail = sp.party().memberApp().recorderRef().Tail(400);
  size_t from = 0;
  for (size_t i = tail.size(); i-- > 0;)
    if (tail[i] == last) {
      from = i + 1;
      break;
    }
  for (size_t i = from; i < tail.size(); i++)
    for (const char* mark : {"🎯", "⏱", "nudge", "🎧", "caught up", "⚖", "seek"})
      if (tail[i].find(mark) != std::string::npos) {
        std::fprintf(stderr, "  member %s\n", tail[i].c_str());
        break;
      }
  if (!tail.empty()) last = tail.back();
}

void BM_SingerLeadError(benchmark::State& state) {
  for (auto _ : state) {
    e2e::SingerParty sp;
    if (!sp.ready()) {
      state.SkipWithError(sp.why().c_str());
      return;
    }
    std::vector<double> errors;
    std::vector<double> ahead;
    std::vector<double> hostAims;
    std::vector<double> memberAims;
    std::vector<double> leads;
    std::string traced;
    for (int i = 0; i < kSongs; i++) {
      if (i > 0) {
        const int64_t start = sp.party().loadFilm();
        if (start <= 0) continue;
        // Past the tight start, in step.
        sp.party().waitHostClock(start + 6000);
        if (!sp.readInStep()) continue;
      }
      if (!(i == 0 ? sp.sing() : sp.giveMic())) continue;
      if (i % 2 == 1) sp.trim(i % 4 == 1 ? 10 : -10);
      const e2e::SingerParty::Heard h = sp.heard();
      if (h.offset.found && h.lead > 0) {
        errors.push_back(h.offset.ms - static_cast<double>(h.lead));
        if (!std::isnan(h.ahead)) ahead.push_back(h.ahead - static_cast<double>(h.lead));
        if (!std::isnan(h.hostOffAim)) hostAims.push_back(h.hostOffAim);
        if (!std::isnan(h.memberOffAim)) memberAims.push_back(h.memberOffAim);
        leads.push_back(static_cast<double>(h.lead));
        // Each song as it is measured: a run cut short still tells what it read.
        std::fprintf(stderr,
                     "song %d: lead %lld, heard %+.1f of the host, %+.1f ahead; off their aims: "
                     "the host %+.1f, the member %+.1f\n",
                     i + 1, static_cast<long long>(h.lead), h.offset.ms, h.ahead, h.hostOffAim,
                     h.memberOffAim);
      }
      if (kTrace) traceMoves(sp, traced);
      sp.freeMic();
    }
    if (errors.empty()) {
      state.SkipWithError(("no song could be measured" + sp.why()).c_str());
      return;
    }
    bench::keepValues("singerlead", "error_ms", errors);
    bench::keepValues("singerlead", "ahead_ms", ahead);
    bench::reportSpread(state, "ahead", ahead);
    bench::reportSpread(state, "host_off_aim", hostAims);
    bench::reportSpread(state, "member_off_aim", memberAims);
    const std::vector<double> absMs = bench::absolute(errors);
    state.counters["error_median_ms"] = pick(absMs, 50);
    state.counters["error_p95_ms"] = pick(absMs, 95);
    state.counters["error_signed_median_ms"] = pick(errors, 50);
    state.counters["lead_min_ms"] = pick(leads, 0);
    state.counters["lead_max_ms"] = pick(leads, 100);
    state.counters["songs"] = static_cast<double>(errors.size());
  }
}
BENCHMARK(BM_SingerLeadError)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
