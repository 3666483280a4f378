// How well the listening rounds hear and fix a late speaker: the member's speaker sounds 20, 40
// or 120 ms late behind the room's delay line, the host holds the deck and its campaign runs on
// the film's noise bursts, each PC listening on its own microphone. Reports the first round's
// reading against the room's recording over the same window (the goal is one 4.99 ms envelope
// bin; 20 ms lies under a film's 35 ms floor, so it is read and not moved), the passes the
// campaign took until together, and the speakers' offset after it.
#include <benchmark/benchmark.h>

#include "party_bench.h"
#include "../tests/e2e/liveroom.h"

namespace palimbrosa {
namespace {

void BM_LiveRoom(benchmark::State& state) {
  const int late = static_cast<int>(state.range(0));
  for (auto _ : state) {
    e2e::LiveRoom room(late);
    if (room.begin() <= 0) {
      state.SkipWithError(room.why().c_str());
      return;
    }
    const std::optional<e2e::FirstReading> first = room.firstReading(90000);
    if (!first || !first->room.found) {
      std::fprintf(stderr, "%s\n", room.story().c_str());
      state.SkipWithError(room.why().c_str());
      return;
    }
    state.counters["room_late_ms"] = -first->room.ms;
    state.counters["first_residual_ms"] = static_cast<double>(first->result.residual);
    state.counters["first_error_ms"] =
        static_cast<double>(first->result.residual) - std::fabs(first->room.ms);
    state.counters["first_moved"] = first->result.moved;
    const int passes = room.together(200000);
    state.counters["passes"] = passes;
    if (passes == 0) continue;
    const e2e::Offset after =
        room.party().settledOffset(room.party().hostApp().hostNowMs());
    if (after.found) state.counters["after_ms"] = -after.ms;
  }
}
BENCHMARK(BM_LiveRoom)->Arg(20)->Arg(40)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
