// A mix cut on the beat as the room hears it. A host and a member PC, each in a network namespace
// of its own with its own headless page host on its own speaker (PulseAudio null sinks, both
// recorded on one sample clock): the host plays a 120 BPM click track from its crate, the member
// copies it from the host's file server, and the host mixes the queue's next click track in as a
// "cut", then back again, kCuts times. On each speaker the incoming track's first click should
// lie on the outgoing track's bar line (goal: within ±5 ms). Reports the first click's distance
// from the bar line over every cut of both speakers (median, p95 and largest of its size), each
// speaker's signed median, the signed median distance of the incoming track's first eight clicks
// from the outgoing beat grid, and how many cuts each speaker sounded; with
// PALIMBROSA_BENCH_KEEP every value, for pooling runs. PALIMBROSA_DJCUT_TRACE=1 prints, after each
// cut, each speaker's clicks against the party's grid (djcut.py) and both pages' lines on their
// starts, their landings and the moves that made them up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/dj/dj.h"
#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kCuts = 6;
const bool kTrace = std::getenv("PALIMBROSA_DJCUT_TRACE") != nullptr;
constexpr int kRate = e2e::kRoomRate;
constexpr int kBeatMs = 500;  // 120 BPM
constexpr int kTrackS = 40;   // each track's length
// The room is read from this long before a bar line to this long after it.
constexpr int kBeforeMs = 4000;
constexpr int kAfterMs = 4500;
// Traced, the room is read from further back, so that the first cut shows how its outgoing song
// came in from its own start.
const int kReadMs = kTrace ? 7500 : kBeforeMs;
// The two tracks: their click tones and first beats, so that each is told apart in the room.
struct clickTrack {
  int hz;
  int firstMs;
  std::string path;
  std::string id;
};

// A click of 10 ms on every beat from firstMs on, kTrackS long, at the room's rate (nothing is
// resampled on its way to the speaker).
bool makeClicks(const clickTrack& t) {
  const std::string cmd = "sox -n -r " + std::to_string(kRate) + " -c 1 -b 16 '" + t.path +
                          "' synth 0.01 sine " + std::to_string(t.hz) + " gain -3 pad 0 " +
                          std::to_string((kBeatMs - 10) / 1000.0) + " repeat " +
                          std::to_string(kTrackS * 1000 / kBeatMs - 1) + " pad " +
                          std::to_string(t.firstMs / 1000.0) + " 0 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The ids in a media folder.
std::vector<std::string> mediaIds(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().stem().string());
  return out;
}

struct cutHeard {
  double hostFirst = NAN, hostGrid = NAN, memberFirst = NAN, memberGrid = NAN;
  std::string text;
};

cutHeard heardAt(e2e::SoundParty& party, int64_t barAt, const clickTrack& out,
                 const clickTrack& in) {
  cutHeard r;
  const int64_t zero = party.recordingZero();
  if (zero == 0) {
    r.text = "the recording's clock was not tracked";
    return r;
  }
  party.waitHostClock(barAt + kAfterMs + 500);
  const double fromSec = static_cast<double>(barAt - kReadMs - zero) / 1000.0;
  party.waitRecorded(fromSec + (kReadMs + kAfterMs) / 1000.0);
  const std::string cmd =
      "/usr/bin/python3 " + bench::kRepo + "/bench/djcut.py " + party.recording() + " " +
      std::to_string(kRate) + " " + std::to_string(fromSec) + " " +
      std::to_string((kReadMs + kAfterMs) / 1000.0) + " " + std::to_string(kReadMs / 1000.0) +
      " " + std::to_string(out.hz) + " " + std::to_string(in.hz) + " " + std::to_string(kBeatMs);
  r.text = win::testing::shellOutput(cmd);
  std::sscanf(r.text.c_str(), "%lf %lf %lf %lf", &r.hostFirst, &r.hostGrid, &r.memberFirst,
              &r.memberGrid);
  return r;
}

void BM_MixCutOnTheBeat(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Room room;
    room.files = true;
    e2e::SoundParty party(room);
    if (!bench::measuring(state, party)) return;
    app::App& host = party.hostApp();

    char tmpl[] = "/tmp/djcut-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    struct removed {
      const std::string& dir;
      ~removed() { std::filesystem::remove_all(dir); }
    } tracksGo{dir};
    std::vector<clickTrack> tracks = {{1000, 0, dir + "/one.wav", ""},
                                      {2500, 250, dir + "/two.wav", ""}};
    const std::string media = app::MediaDir(party.hostDataDir());
    for (clickTrack& t : tracks) {
      if (!makeClicks(t)) {
        state.SkipWithError("sox could not make the click tracks");
        return;
      }
      const std::vector<std::string> had = mediaIds(media);
      host.djFacet().djAddPaths({t.path});
      for (const std::string& id : mediaIds(media))
        if (std::find(had.begin(), had.end(), id) == had.end()) t.id = id;
      if (t.id.empty()) {
        state.SkipWithError("a click track did not reach the crate");
        return;
      }
    }
    // The file server listens where the host lives: what shares a file runs in its namespace.
    const auto hostSays = [&](const std::string& json) {
      party.net().in(0, [&] { host.HandleMessage(json); });
    };
    hostSays(R"({"m":"djPlay","id":")" + tracks[0].id + R"("})");

    // Each speaker's first clicks from the bar line, and every incoming grid from the outgoing.
    std::vector<double> hostFirsts, memberFirsts, grids;
    std::string failures;
    for (int i = 0; i < kCuts; i++) {
      const clickTrack& out = tracks[i % 2];
      const clickTrack& in = tracks[(i + 1) % 2];
      hostSays(R"({"m":"djQueue","id":")" + in.id + R"("})");
      std::shared_ptr<party::Host> h = host.karSnap().host;
      if (!h) {
        state.SkipWithError("the host went away");
        return;
      }
      // The outgoing track plays long enough before its bar line for its grid to be read.
      party.waitHostClock(h->State().AnchorMs + kBeforeMs);
      // The next track may be mixed once the member had its copy wait: asked again until then.
      int64_t barAt = 0;
      for (int tries = 0; tries < 60 && barAt == 0; tries++) {
        host.HandleMessage(R"({"m":"djMix","aFirst":)" + std::to_string(out.firstMs) +
                           R"(,"aBpm":120,"aDur":)" + std::to_string(kTrackS * 1000) +
                           R"(,"bFirst":)" + std::to_string(in.firstMs) +
                           R"(,"bBpm":120,"style":"cut","beats":4})");
        const party::Host::MixArmedNow armed = h->MixArmed();
        if (armed.armed)
          barAt = armed.barAt;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      if (barAt == 0) {
        state.SkipWithError("the host armed no mix");
        return;
      }
      const cutHeard c = heardAt(party, barAt, out, in);
      if (kTrace)
        std::fprintf(stderr, "cut %d:\n%s", i + 1,
                     party.bothLines({"song start", "🎯", "landing", "🎚", "nudge"}, 60).c_str());
      for (const auto& [first, grid, into] :
           {std::tuple{c.hostFirst, c.hostGrid, &hostFirsts},
            std::tuple{c.memberFirst, c.memberGrid, &memberFirsts}}) {
        if (std::isnan(first)) continue;
        into->push_back(first);
        grids.push_back(grid);
      }
      if (std::isnan(c.hostFirst) || std::isnan(c.memberFirst))
        failures += "cut " + std::to_string(i + 1) + ": " + c.text + "\n";
    }
    std::vector<double> firsts = hostFirsts;
    firsts.insert(firsts.end(), memberFirsts.begin(), memberFirsts.end());
    if (firsts.empty()) {
      state.SkipWithError(("no cut was heard: " + failures).c_str());
      return;
    }
    bench::keepValues("djcut", "host_first_ms", hostFirsts);
    bench::keepValues("djcut", "member_first_ms", memberFirsts);
    bench::keepValues("djcut", "grid_ms", grids);
    const std::vector<double> absFirst = bench::absolute(firsts);
    state.counters["first_median_ms"] = pick(absFirst, 50);
    state.counters["first_p95_ms"] = pick(absFirst, 95);
    state.counters["first_max_ms"] = pick(absFirst, 100);
    state.counters["host_first_signed_median_ms"] = pick(hostFirsts, 50);
    state.counters["member_first_signed_median_ms"] = pick(memberFirsts, 50);
    state.counters["grid_signed_median_ms"] = pick(grids, 50);
    state.counters["host_cuts"] = static_cast<double>(hostFirsts.size());
    state.counters["member_cuts"] = static_cast<double>(memberFirsts.size());
    if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
  }
}
BENCHMARK(BM_MixCutOnTheBeat)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
