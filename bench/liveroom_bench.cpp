// How well the listening rounds hear and fix a late speaker: the member's speaker sounds 20, 40
// or 120 ms late behind the room's delay line, the host holds the deck and its campaign runs on
// the film's noise bursts, each PC listening on its own microphone. Reports the first round's
// reading against the room's recording over the same window (the goal is one 4.99 ms envelope
// bin; 20 ms lies under a film's 35 ms floor, so it is read and not moved), the passes the
// campaign took until together, the last round's residual and the speakers' offset after its
// window (over 0: the member later).
#include <benchmark/benchmark.h>

// party_bench.h first: it defines the folders the test headers expect of a test build.
#include "party_bench.h"
//
#include "../tests/e2e/liveroom.h"
#include "app/timing/timing.h"

namespace palimbrosa {
namespace {

// TRACE: both stage engines' readings every 250 ms with the lines they said, on the party clock.
class PageSampler {
 public:
  explicit PageSampler(e2e::SoundParty& p) : p_(p) {
    t_ = std::jthread([this](std::stop_token stop) {
      const std::string expr =
          "(() => { const f = " + e2e::kStageFrame +
          "; const e = f.broxPlayer.engine; const v = f.document.getElementById('vplayer');"
          "if (!e.__says) { e.__says = []; const o = e._say.bind(e); e._say = (l) => {"
          "e.__says.push([Math.round(e.hostNow()), l]); o(l); }; }"
          "const says = e.__says.splice(0); return JSON.stringify({h: Math.round(e.hostNow()),"
          "pos: Math.round(e.currentPosMs()), aim: e.offsetMs(), trim: e.aim.trim, hs: "
          "e.aim.handset, drift: e.lastDriftMs, rate: v && v.playbackRate, ct: v && "
          "Math.round(v.currentTime * 1000), says}); })()";
      while (!stop.stop_requested()) {
        const std::string h = p_.hostPage().ask(expr), m = p_.memberPage().ask(expr);
        {
          std::lock_guard lock(mu_);
          lines_.push_back("host " + h);
          lines_.push_back("member " + m);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  void print(FILE* out) {
    t_.request_stop();
    t_.join();
    for (const std::string& l : lines_)
      std::fprintf(out, "TRACE page %s\n", l.c_str());
  }

 private:
  e2e::SoundParty& p_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread t_;
};

void BM_LiveRoom(benchmark::State& state) {
  const int late = static_cast<int>(state.range(0));
  for (auto _ : state) {
    e2e::LiveRoom room(late);
    const bool trace = std::getenv("PALIMBROSA_LIVEROOM_TRACE") != nullptr;
    const int64_t anchor = room.begin();
    if (anchor <= 0) {
      state.SkipWithError(room.why().c_str());
      return;
    }
    std::optional<PageSampler> pages;
    if (trace) pages.emplace(room.party());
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
    if (passes > 0) {
      const std::optional<e2e::LastReading> last =
          room.lastReading(static_cast<size_t>(passes), 10000);
      if (last) {
        state.counters["last_residual_ms"] = static_cast<double>(last->result.residual);
        if (last->room.found) state.counters["after_ms"] = -last->room.ms;
      }
    }
    if (trace) {
      room.party().waitHostClock(room.party().hostApp().timing().hostNowMs() + 30000);
      pages->print(stderr);
      room.trace(stderr, anchor);
    }
  }
}
BENCHMARK(BM_LiveRoom)->Arg(20)->Arg(40)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
