// How together three panels of a screen wall move: three PCs, each in a namespace of the lab
// with its own headless page host whose stage frame has mapped its party clock, make a row. The
// host's page then changes the wall 200 times, 1 s apart, the fill and the arrangement (the row
// made an L with a wider seam, and back) in turn; each stage notes the party time of the first
// frame it draws with its new slice. Per change, the spread of those times across the three
// panels. Reports its p50, p95 and max in ms and in 60 Hz frames (goal: p95 within one frame,
// 16.7 ms), the same spread of the moments the stages took the slice (`set_`: without where
// each browser's frames fall), and how many changes every panel drew.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {
// The browser tests' pages and the product's pages, from this file's place in the tree.
const std::string kRepo = std::filesystem::path(__FILE__).parent_path().parent_path().string();
const std::string kWinTests = kRepo + "/tests/win";
}  // namespace
#define TEST_SOURCE_DIR kWinTests.c_str()
// The lab's drivers are not started here: its namespaces are all this uses of it.
#define PALIMBROSA_DRIVER "palimbrosa_driver"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../tests/e2e/frame_party.h"
#include "../tests/netns_thread.h"
#include "../tests/party_e2e/lab.h"
#include "app/party/party.h"

namespace palimbrosa {
namespace {

using win::testing::Harness;

constexpr int kPcs = 3;
constexpr int kGapMs = 1000;
constexpr double kFrameMs = 1000.0 / 60;
const char* const kIds[kPcs] = {"pc-00000000000000d1", "pc-00000000000000d2", "pc-00000000000000d3"};

// Each time the stage's wall element takes a new slice, the party time it took it is noted in
// the frame's `benchSet`, and the party time of the next frame it draws in `benchDrawn`.
const std::string kWatchSlice =
    "(() => { const f = " + e2e::kStageFrame +
    "; const el = f.document.getElementById('wall'); f.benchDrawn = []; f.benchSet = []; let was = "
    "el.style.transform + '|' + el.style.width; new f.MutationObserver(() => { const now = "
    "el.style.transform + '|' + el.style.width; if (now === was) return; was = now; "
    "f.benchSet.push(" + e2e::kFramePartyNow + "); f.requestAnimationFrame(() => f.benchDrawn.push(" +
    e2e::kFramePartyNow + ")); }).observe(el, {attributes: true, attributeFilter: ['style']}); "
    "return true; })()";

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Pc {
  std::unique_ptr<app::App> app;
  std::unique_ptr<Harness> page;
};

void BM_WallSliceSpread(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  win::testing::goHeadless();
  e2e::Lab lab(kPcs);
  if (!lab.ok()) {
    state.SkipWithError("could not make network namespaces (this needs root and ip(8))");
    return;
  }
  Pc pcs[kPcs];
  struct Leave {
    Pc* pcs;
    ~Leave() {
      for (int i = kPcs - 1; i >= 0; i--)
        if (pcs[i].app) pcs[i].app->leaveParty("the run is over");
      for (int i = 0; i < kPcs; i++) pcs[i].page.reset();
    }
  } leave{pcs};
  int port = 0;
  for (int i = 0; i < kPcs; i++) {
    palimbrosa::testing::RunInNetns(lab.ns(i + 1), [&] {
      pcs[i].app = e2e::FramePc(kIds[i], "Panel " + std::to_string(i + 1));
      if (i == 0) port = e2e::HostOnFreePort(*pcs[i].app);
      app::App* a = pcs[i].app.get();
      pcs[i].page = std::make_unique<Harness>([&](win::Options& o) {
        o.WebRoot = kRepo + "/web";
        auto record = o.OnMessage;
        o.OnMessage = [record, a](const std::string& text) {
          record(text);
          a->HandleMessage(text);
        };
      });
      if (!pcs[i].page->window()) return;
      pcs[i].app->Attach(std::make_shared<e2e::ToWindow>(*pcs[i].page), nullptr);
      if (i > 0) pcs[i].app->partyFacet().dialPartyVia(e2e::Lab::ip(1), port, false, false);
    });
    if (!pcs[i].page || !pcs[i].page->window() || port <= 0) {
      state.SkipWithError("no browser window or no party");
      return;
    }
  }
  for (int i = 0; i < kPcs; i++) {
    Pc& p = pcs[i];
    if (i > 0 && !p.page->waitUntil([&] { return p.app->clockReady(); }, 30000)) {
      state.SkipWithError("a member's party clock never became ready");
      return;
    }
    p.app->HandleMessage(R"({"m":"ready"})");
    // Somebody new gets the tour first; a stage out of sight measures nothing.
    for (int k = 0; k < 50 && p.page->ask("document.body.dataset.screen") != "\"party\""; k++)
      p.page->ask(
          "(document.getElementById('tourSkip').click(), new Promise((ok) => "
          "setTimeout(() => ok(true), 200)))");
    if (!e2e::WaitFrameMapped(*p.page)) {
      state.SkipWithError(("stage " + std::to_string(i + 1) + " never mapped its clock").c_str());
      return;
    }
    if (!p.page->waitNamed("vp", 1, 20000)) {
      state.SkipWithError(("stage " + std::to_string(i + 1) + " never told its size").c_str());
      return;
    }
  }
  auto fromHost = [&](const std::string& msg) {
    pcs[0].page->window()->Eval("brox.send(" + msg + ")");
  };
  fromHost(std::string("{m: 'wallStart', ids: ['") + kIds[0] + "', '" + kIds[1] + "', '" +
           kIds[2] + "'], gx: [0, 1, 2], gy: [0, 0, 0], seam: 24}");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  for (Pc& p : pcs)
    if (p.page->ask(kWatchSlice) != "true") {
      state.SkipWithError("a stage's wall element could not be watched");
      return;
    }

  std::vector<double> spreads, setSpreads;
  int missed = 0;
  for (auto _ : state) {
    for (int c = 0; c < changes; c++) {
      size_t had[kPcs];
      for (int i = 0; i < kPcs; i++)
        had[i] = static_cast<size_t>(
            std::atoi(pcs[i].page->ask(e2e::kStageFrame + ".benchDrawn.length").c_str()));
      // The fill on and off, and the arrangement, in turn: the row becomes an L with the seam
      // from 24 to 48 px, and back.
      if (c % 2 == 0)
        fromHost(c % 4 == 0 ? "{m: 'wallFill', on: true, pct: 100}"
                            : "{m: 'wallFill', on: false, pct: 100}");
      else
        fromHost(c % 4 == 1 ? "{m: 'wallArrange', gx: [0, 1, 0], gy: [0, 0, 1], seam: 48}"
                            : "{m: 'wallArrange', gx: [0, 1, 2], gy: [0, 0, 0], seam: 24}");
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      // The spread across the panels of what each noted in the list for this change.
      auto spreadOf = [&](const std::string& list) -> std::optional<double> {
        double first = 0, last = 0;
        for (int i = 0; i < kPcs; i++) {
          const std::string t = pcs[i].page->ask(e2e::kStageFrame + "." + list + "[" +
                                                 std::to_string(had[i]) + "] ?? null");
          char* end = nullptr;
          const double at = std::strtod(t.c_str(), &end);
          if (end == t.c_str()) return std::nullopt;
          first = i == 0 ? at : std::min(first, at);
          last = i == 0 ? at : std::max(last, at);
        }
        return last - first;
      };
      const std::optional<double> drawn = spreadOf("benchDrawn");
      const std::optional<double> set = spreadOf("benchSet");
      if (drawn && set) {
        spreads.push_back(*drawn);
        setSpreads.push_back(*set);
      } else {
        missed++;
      }
    }
  }
  state.counters["spread_p50_ms"] = pct(spreads, 0.5);
  state.counters["spread_p95_ms"] = pct(spreads, 0.95);
  state.counters["spread_max_ms"] = pct(spreads, 1.0);
  state.counters["spread_p50_frames"] = pct(spreads, 0.5) / kFrameMs;
  state.counters["spread_p95_frames"] = pct(spreads, 0.95) / kFrameMs;
  state.counters["spread_max_frames"] = pct(spreads, 1.0) / kFrameMs;
  // The same spread at the moment each stage took the slice, before its next frame: what the
  // wire and the pages add, apart from where each browser's frames fall.
  state.counters["set_p50_ms"] = pct(setSpreads, 0.5);
  state.counters["set_p95_ms"] = pct(setSpreads, 0.95);
  state.counters["set_max_ms"] = pct(setSpreads, 1.0);
  state.counters["changes_all_drew"] = static_cast<double>(spreads.size());
  state.counters["changes_missed"] = missed;
}
BENCHMARK(BM_WallSliceSpread)->ArgName("changes")->Arg(200)->Iterations(1)->Unit(
    benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
