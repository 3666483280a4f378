// The stage frame's party clock against the member's native party clock over a minute, with the
// page idle and with it busy (a script that holds the page's thread 30 ms of every 50): every
// later sync figure rests on this mapping. A real party of two (host and member on loopback), the
// member's pages in a real headless browser. Each reading evaluates the frame's clock between two
// native readings; the mapping's error is the frame's value less the midpoint, counted only when
// the two native readings are at most 4 ms apart (so the reading's own trip cannot hide in it).
// Reports the error's median and 95th percentile (absolute, ms), its signed median (a bias), and
// how many readings counted.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {
// The browser tests' pages and the product's pages, from this file's place in the tree.
const std::string kRepo = std::filesystem::path(__FILE__).parent_path().parent_path().string();
const std::string kWinTests = kRepo + "/tests/win";
}  // namespace
#define TEST_SOURCE_DIR kWinTests.c_str()

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "../tests/e2e/frame_party.h"
#include "app/party/party.h"
#include "mono/mono.h"

namespace palimbrosa {
namespace {

using win::testing::Harness;

constexpr int kSeconds = 60;
constexpr int kEveryMs = 100;
constexpr double kTightMs = 4;

// The program's millisecond clock with its fraction: NowMs counts whole ms from the same
// monotonic origin as NowQPC100ns.
double nowMsFine() {
  static const int64_t whole = [] {
    // Read between two equal whole-ms readings, so no ms boundary passed in between.
    for (;;) {
      const int64_t before = mono::NowMs();
      const int64_t t = (mono::NowQPC100ns() - mono::Base100ns()) / 10000;
      if (mono::NowMs() == before) return before - t;
    }
  }();
  return static_cast<double>(mono::NowQPC100ns() - mono::Base100ns()) / 1e4 +
         static_cast<double>(whole);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_FrameClockError(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  win::testing::goHeadless();
  std::unique_ptr<app::App> host = e2e::FramePc("pc-00000000000000bb", "Bob");
  const int port = e2e::HostOnFreePort(*host);

  std::unique_ptr<app::App> member = e2e::FramePc("pc-00000000000000aa", "Alice");
  app::App* m = member.get();
  Harness h([&](win::Options& o) {
    o.WebRoot = kRepo + "/web";
    auto record = o.OnMessage;
    o.OnMessage = [record, m](const std::string& text) {
      record(text);
      m->HandleMessage(text);
    };
  });
  struct Leave {
    app::App& a;
    ~Leave() { a.leaveParty("the run is over"); }
  } leaveMember{*member}, leaveHost{*host};
  if (!h.window() || port <= 0) {
    state.SkipWithError("no browser window or no party");
    return;
  }
  member->Attach(std::make_shared<e2e::ToWindow>(h), nullptr);
  member->partyFacet().dialPartyVia("127.0.0.1", port, false, false);
  if (!h.waitUntil([&] { return member->clockReady(); }, 20000)) {
    state.SkipWithError("the member's party clock never became ready");
    return;
  }
  const bool ready = e2e::WaitFrameMapped(h);
  if (!ready) {
    state.SkipWithError("the frame never mapped its clock");
    return;
  }
  if (busy)
    h.ask("(window.benchBusyMs = 0, window.benchBusy = setInterval(() => {"
          " const s = performance.now(); while (performance.now() < s + 30) {}"
          " window.benchBusyMs += performance.now() - s; }, 50), true)");

  std::vector<double> errors, signedErrors, trips;
  for (auto _ : state) {
    const int64_t end = mono::NowMs() + kSeconds * 1000;
    while (mono::NowMs() < end) {
      const double n0 = nowMsFine() + static_cast<double>(member->hostOffset());
      const std::string got = h.ask(e2e::kFramePartyNow, 5000);
      const double n1 = nowMsFine() + static_cast<double>(member->hostOffset());
      char* stop = nullptr;
      const double frame = std::strtod(got.c_str(), &stop);
      if (stop != got.c_str()) {
        trips.push_back(n1 - n0);
        if (n1 - n0 <= kTightMs) {
          signedErrors.push_back(frame - (n0 + n1) / 2);
          errors.push_back(std::fabs(signedErrors.back()));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kEveryMs));
    }
  }
  // The share of the run the page's thread really spent busy (timers of a hidden page slow).
  if (busy)
    state.counters["busy_share"] =
        std::strtod(h.ask("(clearInterval(window.benchBusy), window.benchBusyMs)").c_str(),
                    nullptr) / (kSeconds * 1000.0);
  state.counters["err_p50_ms"] = pct(errors, 0.5);
  state.counters["err_p95_ms"] = pct(errors, 0.95);
  state.counters["bias_p50_ms"] = pct(signedErrors, 0.5);
  state.counters["counted"] = static_cast<double>(errors.size());
  state.counters["readings"] = static_cast<double>(trips.size());
  state.counters["trip_p50_ms"] = pct(trips, 0.5);
}
BENCHMARK(BM_FrameClockError)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
