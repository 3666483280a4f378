// A mix's blend as the room hears it. A host and a member PC, each in a network namespace of its
// own with its own headless page host on its own speaker (PulseAudio null sinks, both recorded
// on one sample clock): the host plays a song from its crate (a 440 Hz tone with a click on every
// beat at 120 BPM), the member copies it from the host's file server, and the host mixes the
// queue's next song (660 Hz, its own clicks) in with a "fade" over 8 beats, then back again,
// kMixes times; each page's own DJ panel hands its stage frame what it needs. Goals, on both
// speakers: the incoming song's beats on the outgoing song's bar line within ±5 ms (its first
// beat falls where its gain is still 0, so its beats' grid is what is read), and the two tones
// equally loud (each −3 dB) within ±10 ms of the bar line plus half the blend. Reports, over
// every mix of both speakers, the median, p95 and largest distance of each from its goal, each
// speaker's signed medians, the incoming tone's loudest before the bar line, the outgoing
// tone's level at the crossing, and how many mixes each speaker sounded; with
// PALIMBROSA_BENCH_KEEP every value, for pooling runs. PALIMBROSA_MIXBLEND_TRACE=1 prints, after
// each mix, what the room's reading found and both pages' lines on their starts, landings, moves
// and blends.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "party_bench.h"
#include "../tests/e2e/dj_mix.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kMixes = 4;
const bool kTrace = std::getenv("PALIMBROSA_MIXBLEND_TRACE") != nullptr;
constexpr int kTrackS = 40;
constexpr int kBeats = 8;
constexpr int kBlendMs = kBeats * e2e::kMixBeatMs;

void BM_MixBlendOnTheBeat(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Room room;
    room.files = true;
    e2e::SoundParty party(room);
    if (!bench::measuring(state, party)) return;

    char tmpl[] = "/tmp/mixblend-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    struct removed {
      const std::string& dir;
      ~removed() { std::filesystem::remove_all(dir); }
    } tracksGo{dir};
    std::vector<e2e::MixTrack> tracks = {{440, 4000, 0, dir + "/a.wav", ""},
                                         {660, 6000, 250, dir + "/b.wav", ""}};
    const std::string why = e2e::crateTracks(party, tracks, kTrackS);
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    e2e::hostSays(party, R"({"m":"djPlay","id":")" + tracks[0].id + R"("})");

    // Per speaker: the incoming beats off the bar line, the crossing off its goal, the incoming
    // tone before the bar line and the outgoing tone's level at the crossing.
    std::vector<double> firsts[2], crosses[2], befores, crossDbs;
    std::string failures;
    for (int i = 0; i < kMixes; i++) {
      const e2e::MixTrack& out = tracks[i % 2];
      const e2e::MixTrack& in = tracks[(i + 1) % 2];
      const int64_t barAt = e2e::armMix(party, out, in, kTrackS * 1000, "fade", kBeats);
      if (barAt == 0) {
        state.SkipWithError("the host armed no mix");
        return;
      }
      const e2e::BlendHeard b = e2e::blendHeard(party, barAt, kBlendMs, out, in);
      if (kTrace)
        std::fprintf(stderr, "mix %d: %s\n%s", i + 1, b.text.c_str(),
                     party.bothLines({"song start", "🎯", "landing", "🎚", "nudge", "⏱"}, 200).c_str());
      for (int ch : {0, 1}) {
        if (!b.heard(ch)) continue;
        firsts[ch].push_back(b.first[ch]);
        crosses[ch].push_back(b.cross[ch]);
        befores.push_back(b.before[ch]);
        crossDbs.push_back(b.crossDb[ch]);
      }
      if (!b.heard(0) || !b.heard(1))
        failures += "mix " + std::to_string(i + 1) + ": " + b.text + "\n";
    }
    std::vector<double> first = firsts[0], cross = crosses[0];
    first.insert(first.end(), firsts[1].begin(), firsts[1].end());
    cross.insert(cross.end(), crosses[1].begin(), crosses[1].end());
    if (first.empty()) {
      state.SkipWithError(("no blend was heard: " + failures).c_str());
      return;
    }
    bench::keepValues("mixblend", "host_first_ms", firsts[0]);
    bench::keepValues("mixblend", "member_first_ms", firsts[1]);
    bench::keepValues("mixblend", "host_cross_ms", crosses[0]);
    bench::keepValues("mixblend", "member_cross_ms", crosses[1]);
    const std::vector<double> absFirst = bench::absolute(first);
    const std::vector<double> absCross = bench::absolute(cross);
    state.counters["first_median_ms"] = pick(absFirst, 50);
    state.counters["first_p95_ms"] = pick(absFirst, 95);
    state.counters["first_max_ms"] = pick(absFirst, 100);
    state.counters["cross_median_ms"] = pick(absCross, 50);
    state.counters["cross_p95_ms"] = pick(absCross, 95);
    state.counters["cross_max_ms"] = pick(absCross, 100);
    state.counters["host_first_signed_median_ms"] = pick(firsts[0], 50);
    state.counters["member_first_signed_median_ms"] = pick(firsts[1], 50);
    state.counters["host_cross_signed_median_ms"] = pick(crosses[0], 50);
    state.counters["member_cross_signed_median_ms"] = pick(crosses[1], 50);
    state.counters["in_before_bar_max_db"] = pick(befores, 100);
    state.counters["out_at_cross_median_db"] = pick(crossDbs, 50);
    state.counters["host_mixes"] = static_cast<double>(firsts[0].size());
    state.counters["member_mixes"] = static_cast<double>(firsts[1].size());
    if (!failures.empty()) std::fprintf(stderr, "%s", failures.c_str());
  }
}
BENCHMARK(BM_MixBlendOnTheBeat)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
