// The renderer, the placer and the tuner on a device with a hand clock: where each chunk is
// heard, what a seam's drift, a late chunk, an underrun and a skewed device clock do to it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../counting_new.h"
#include "handdevice.h"
#include "impulses.h"
#include "voiceout/placer.h"
#include "voiceout/renderer.h"
#include "voiceout/tuner.h"

namespace palimbrosa::voiceout {
namespace renderer_test {

using testing::HandDevice;
using testing::Impulses;

constexpr int kRate = 48000;
constexpr int64_t kPartyAhead = 7'000'000;  // party ms minus device ms

// A renderer on a started hand device, primed and prefilled as the output does it.
struct rig {
  HandDevice dev;
  std::unique_ptr<Renderer> r;
  std::unique_ptr<Impulses> src;

  explicit rig(double skewPpm = 0) {
    dev.skewPpm = skewPpm;
    dev.heard100.reserve(4096);
    r = std::make_unique<Renderer>(
        dev, [this] { return party(); }, nullptr, Tuner(kRate, dev.period, dev.buffer, 0));
    const int prefill = r->Prime([this] { dev.Advance(0.5); });
    EXPECT_TRUE(dev.Prefill(prefill).ok());
    r->NotePrefill(prefill);
    EXPECT_TRUE(dev.Start().ok());
  }
  int64_t party() const {
    return static_cast<int64_t>(std::floor(static_cast<double>(dev.Now100ns()) / 10000.0)) +
           kPartyAhead;
  }
  // An impulse every `every` chunks from 200 ms ahead of party now, once the renderer has
  // measured its way to the speaker.
  void attach(int every) {
    src = std::make_unique<Impulses>(kRate, static_cast<double>(party() + 200), every,
                                     [this](const voice::Chunk& c) { r->OnChunk(c); });
    src->Reserve(4096);
    r->Attach(src.get());
  }
  void run(int steps, double everyMs = 10) {
    for (int i = 0; i < steps; i++) {
      dev.Advance(everyMs);
      ASSERT_TRUE(r->Step().ok());
    }
  }
  // The largest distance, ms, between an impulse's party instant and where it was heard.
  double worstMs() const {
    const std::vector<double> at = src->Instants();
    double worst = 0;
    for (size_t i = 0; i < std::min(at.size(), dev.heard100.size()); i++)
      worst = std::max(worst, std::abs(dev.heard100[i] / 10000.0 + kPartyAhead - at[i]));
    return worst;
  }
};

std::vector<int16_t> ramp(int n) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    v[static_cast<size_t>(i)] = static_cast<int16_t>(100 + i);
  return v;
}

float rampAt(int i) {
  return static_cast<float>(100 + i) / 32768.0f;
}

struct placing {
  int n;         // samples
  bool pcm;      // with samples (a ramp), or silence
  bool restart;  // a fresh grid
  double at;     // the frame the chunk belongs at
};

struct probe {
  int64_t pos;
  float value;
};

struct placerCase {
  const char* name;
  std::vector<placing> chunks;  // numbered one after the other
  PlacerStats want;             // Placed, Behind, Steps, Repeats, Drops, LateSamples, LateChunks
  std::vector<probe> probes;
};

constexpr int64_t kFloor = 10'000;
constexpr double kBase = 20'000;

// Chunks of 480 laid on the 10 ms grid from kBase, each `drift` frames later than the seam
// before it left off (the first placed afresh at kBase).
std::vector<placing> drifting(int count, double drift) {
  std::vector<placing> out{{480, true, true, kBase}};
  for (int k = 1; k < count; k++)
    out.push_back({480, true, false, kBase + 480.0 * k + drift});
  return out;
}

// One chunk of n samples after a first of 480 at kBase, each of the followers `drift` frames
// early against the seam.
std::vector<placing> shortLate(int followers) {
  std::vector<placing> out{{480, true, true, kBase}};
  for (int k = 0; k < followers; k++)
    out.push_back({1, true, false, kBase + 480 + k - 100});
  return out;
}

TEST(VoiceOutPlacer, PlacesEachChunkByTheTable) {
  const std::vector<placerCase> cases = {
      {"a silent chunk counts for lateness and its seam like any other",
       {{480, false, true, kFloor - 100.0}, {480, true, false, kFloor + 380.0}},
       {1, 0, 0, 0, 0, 100, 1},
       {{kFloor + 380, rampAt(0)}}},
      {"a chunk starting before the written frames loses its early samples only",
       {{480, true, true, kFloor - 100.0}},
       {1, 0, 0, 0, 0, 100, 1},
       {{kFloor, rampAt(100)}, {kFloor + 379, rampAt(479)}}},
      {"a chunk wholly before the written frames is all late",
       {{480, true, true, kFloor - 1000.0}},
       {1, 0, 0, 0, 0, 480, 1},
       {}},
      {"a chunk reaching a second past the written frames is cut there, uncounted",
       {{480, true, true, kFloor + kRate - 100.0}},
       {1, 0, 0, 0, 0, 0, 0},
       {{kFloor + kRate - 1, rampAt(99)}, {kFloor, 0.0f}}},
      {"a drift of exactly 1 ms trims nothing", drifting(12, 48), {1, 0, 0, 0, 0, 0, 0}, {}},
      {"a drift beyond 40 ms with two values slews a sample at a time",
       drifting(3, 2400),
       {1, 0, 0, 2, 0, 0, 0},
       {}},
      {"the third value beyond 40 ms places the chunk afresh",
       drifting(4, 2400),
       {1, 0, 1, 2, 0, 0, 0},
       {}},
      {"a chunk of one sample is never shortened", shortLate(6), {1, 0, 0, 0, 0, 0, 0}, {}},
      {"seams 1.5 ms early repeat a sample a chunk until the drift is down to 1 ms",
       drifting(40, 72),
       {1, 0, 0, 24, 0, 0, 0},
       {}},
  };
  for (const placerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Placer p(kRate);
    uint64_t seq = 0;
    for (const placing& ch : c.chunks) {
      const std::vector<int16_t> pcm = ch.pcm ? ramp(ch.n) : std::vector<int16_t>{};
      p.Place(pcm, ch.n, ch.restart, ++seq, kFloor, ch.at);
    }
    const PlacerStats& s = p.Stats();
    EXPECT_EQ(s.Placed, c.want.Placed);
    EXPECT_EQ(s.Behind, c.want.Behind);
    EXPECT_EQ(s.Steps, c.want.Steps);
    EXPECT_EQ(s.Repeats, c.want.Repeats);
    EXPECT_EQ(s.Drops, c.want.Drops);
    EXPECT_EQ(s.LateSamples, c.want.LateSamples);
    EXPECT_EQ(s.LateChunks, c.want.LateChunks);
    for (const probe& pr : c.probes)
      EXPECT_EQ(p.Take(pr.pos), pr.value) << "at frame " << pr.pos;
  }
}

TEST(VoiceOutRenderer, AChunkAtAnotherRateOrWithoutSamplesChangesNothing) {
  rig g;
  voice::Chunk other;
  other.Rate = 16000;
  other.Samples = 160;
  other.PCM = ramp(160);
  voice::Chunk empty;
  empty.Rate = kRate;
  empty.Samples = 0;
  g.r->OnChunk(other);
  g.r->OnChunk(empty);
  g.run(5);
  const PlacerStats s = g.r->Stats().Placer;
  EXPECT_EQ(s.Placed + s.Behind + s.Steps + s.LateChunks, 0);
  EXPECT_EQ(g.dev.nonzero, 0);
}

TEST(VoiceOutRenderer, WithoutASourceWritesSilenceAndKeepsTheClockMap) {
  rig g;
  g.run(50);
  EXPECT_EQ(g.dev.writes, 50);
  EXPECT_EQ(g.dev.nonzero, 0);
  EXPECT_EQ(g.r->PartyNow(), g.party());
  EXPECT_EQ(g.r->Stats().Underruns, 0);
}

TEST(VoiceOutRenderer, EachImpulseIsHeardAtItsPartyInstant) {
  rig g;
  g.attach(10);
  g.run(300);
  ASSERT_GE(g.dev.heard100.size(), 25u);
  EXPECT_LE(g.worstMs(), 1.0);
  // The lead told to the source covers the buffer and the pipeline: 15 ms + 10 ms.
  EXPECT_GE(g.src->Lead(), 25);
  EXPECT_LE(g.src->Lead(), 27);
  EXPECT_EQ(g.src->Late(), 0);
}

TEST(VoiceOutRenderer, AnUnderrunFreezesThePipelineAndAddsTheEnginesSilenceBack) {
  rig g;
  g.attach(10);
  g.run(100);
  EXPECT_NEAR(g.r->Stats().PipelineMs, 10.0, 0.05);
  // A wake-up 10 ms late: the 15 ms queued run dry for 5 ms, which the engine fills itself.
  g.run(1, 20);
  EXPECT_EQ(g.r->Stats().Underruns, 1);
  EXPECT_NEAR(g.dev.SilenceFrames(), 240, 1);
  g.run(14);
  EXPECT_NEAR(g.r->Stats().PipelineMs, 10.0, 0.05) << "frozen while 15 readings lie 5 ms lower";
  g.run(1);
  EXPECT_NEAR(g.r->Stats().PipelineMs, 10.0, 0.05) << "the 16th reading adds the 5 ms back";
  // Unfrozen: a longer way to the speaker shows in the estimate.
  g.dev.pipeFrames += 96;
  g.run(40);
  EXPECT_NEAR(g.r->Stats().PipelineMs, 12.0, 0.05);
}

struct dryCase {
  const char* name;
  bool ownFrames;     // the device reads as a sound server's stream
  double learnPerMs;  // how fast its clock learns of the engine's own silence (0: at once)
  double pipeFrames;  // from the engine to the speaker
  double settleMs;    // after the queue ran dry, until the clock knows where it stands
};

// The 5 ms of silence the engine played while the queue ran dry put every frame written after
// it 5 ms later. The next chunk is placed afresh on that clock as soon as the clock knows it:
// slewed back one sample a chunk instead, the chunks of the next 2.4 s come up to 5 ms late. A
// clock read off a sound server's reports may learn of the silence a little at a time, each
// step moving it by less than 1 ms.
TEST(VoiceOutRenderer, AfterTheEnginesOwnSilenceTheNextChunkIsPlacedOnTheMovedClock) {
  const std::vector<dryCase> cases = {
      {"a clock that counts the silence at once", false, 0, 480, 0},
      // A sound server's null sink: 1 ms to the speaker, counted in the queue.
      {"a clock that learns of it 0.5 ms a step", true, 2.4, 48, 100},
  };
  for (const dryCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig g;
    g.dev.ownFrames = c.ownFrames;
    g.dev.learnPerMs = c.learnPerMs;
    g.dev.pipeFrames = c.pipeFrames;
    g.attach(1);
    g.run(100);
    const double dryAt = static_cast<double>(g.party());
    g.run(1, 20);
    ASSERT_EQ(g.r->Stats().Underruns, 1);
    g.run(300);
    // What the ring held when the queue ran dry (the lead), and what was placed before the
    // clock knew where it stood, is heard late as it was placed.
    const double from = dryAt + c.settleMs + g.r->Stats().LeadMs + 10;
    int after = 0;
    for (double at : g.src->Instants()) {
      if (at < from) continue;
      double nearest = 1e9;
      for (double h : g.dev.heard100)
        if (std::abs(h / 10000.0 + kPartyAhead - at) < std::abs(nearest))
          nearest = h / 10000.0 + kPartyAhead - at;
      if (std::abs(nearest) > 50) continue;  // not yet written
      after++;
      EXPECT_NEAR(nearest, 0, 1.0)
          << "the chunk at " << at - dryAt << " ms after the queue ran dry";
    }
    EXPECT_GE(after, 200);
    EXPECT_EQ(g.r->Stats().Placer.Drops, 0) << "nothing left to slew";
  }
}

TEST(VoiceOutRenderer, ADeviceClock200PpmFastKeepsPlacementWithin1MsOver10Minutes) {
  rig g(200);
  g.attach(100);
  g.run(60'000);
  EXPECT_GE(g.dev.heard100.size(), 590u);
  // A seam is trimmed once its drift's median passes 1 ms; the median lags the drift by a
  // fraction of a sample.
  EXPECT_LE(g.worstMs(), 1.0 + 1000.0 / kRate);
  EXPECT_GT(g.r->Stats().Placer.Repeats, 0) << "the drift is taken up at the seams";
}

TEST(VoiceOutRenderer, SteadyStepsAllocateNothing) {
  rig g;
  g.attach(10);
  g.run(200);
  const long before = palimbrosa::testing::AllocationCount();
  g.run(1000);
  EXPECT_EQ(palimbrosa::testing::AllocationCount() - before, 0);
}

struct tunerCase {
  const char* name;
  double learnedMs;
  int underruns;
  int wantTarget;
};

TEST(VoiceOutTuner, TargetsByTheTable) {
  const std::vector<tunerCase> cases = {
      {"a new endpoint starts a period and 5 ms in", 0, 0, 720},
      {"learned 14.0 ms starts 2 ms below it", 14.0, 0, 576},
      {"each underrun adds 2 ms", 0, 2, 720 + 2 * 96},
      {"never beyond three periods", 0, 20, 1440},
  };
  for (const tunerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tuner t(kRate, 480, 1920, c.learnedMs);
    EXPECT_EQ(t.Min(), 576);
    EXPECT_EQ(t.Max(), 1440);
    for (int i = 0; i < c.underruns; i++)
      t.Underrun();
    EXPECT_EQ(t.Target(), c.wantTarget);
    EXPECT_EQ(t.Underruns(), c.underruns);
  }
}

}  // namespace renderer_test
}  // namespace palimbrosa::voiceout
