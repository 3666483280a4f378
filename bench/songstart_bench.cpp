// How close to its start instant each PC starts a song: a host and a member, each in its own
// network namespace with its own headless page host on its own speaker, both speakers recorded
// on one sample clock whose place on the host's clock is read as the recording grows. The host
// starts the same film (a local noise track) again and again; for each start, the song position
// each speaker sounded just after the start instant is found by matching the recording against
// the track, and the start error is how much later than the party clock says that position
// sounded (over 0: late). Run with the press-early lead each frame learns, and with it held at 0
// before every start. Reports per device the error's median and 95th percentile (absolute, ms),
// its signed median, the starts measured (NAME_count) and the learned lead at the end.
#include <benchmark/benchmark.h>

#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kWarmUp = 2;  // the first starts teach the frames their lead; not counted
constexpr int kStarts = 20;
constexpr int kAfterAnchorMs = 100;  // the stretch matched: just after the instant
constexpr int kMatchMs = 500;
constexpr int kSettleMs = 3500;  // the press cost is read within 3 s of the press

void holdLeadAtZero(e2e::SoundParty& party) {
  for (auto* page : {&party.hostPage(), &party.memberPage()})
    page->ask(e2e::kStageEngine + ".setStartLeadMs(0), 0");
}

int64_t learnedLead(win::testing::Harness& page) {
  return std::atoll(page.ask(e2e::kStageEngine + ".startLeadMs()").c_str());
}

void BM_SongStartError(benchmark::State& state) {
  const bool heldAtZero = state.range(0) == 1;
  for (auto _ : state) {
    e2e::SoundParty party;
    if (!bench::started(state, party)) return;
    party.trackRecording();
    std::vector<double> hostErr, memberErr;
    for (int i = 0; i < kWarmUp + kStarts; i++) {
      if (heldAtZero) holdLeadAtZero(party);
      const int64_t anchor = party.loadFilm();
      if (anchor <= 0) continue;
      const int64_t pos = party.statePos();
      const int64_t at = anchor + kAfterAnchorMs;
      party.waitHostClock(anchor + kSettleMs);
      const e2e::SoundParty::Lates late = party.latesAt(at, kMatchMs, anchor, pos);
      if (!late.both() || i < kWarmUp) continue;
      hostErr.push_back(late.host);
      memberErr.push_back(late.member);
    }
    if (hostErr.empty()) {
      state.SkipWithError("no start could be measured");
      return;
    }
    bench::reportSpread(state, "host", hostErr);
    bench::reportSpread(state, "member", memberErr);
    state.counters["host_signed_median_ms"] = pick(hostErr, 50);
    state.counters["member_signed_median_ms"] = pick(memberErr, 50);
    state.counters["host_lead_ms"] = static_cast<double>(learnedLead(party.hostPage()));
    state.counters["member_lead_ms"] = static_cast<double>(learnedLead(party.memberPage()));
  }
}
BENCHMARK(BM_SongStartError)
    ->ArgName("lead_held_at_0")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
