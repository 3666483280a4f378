// The stage voice's mix on the output's audio thread: where its first chunk starts, clips summed
// and clipped, no allocation per call, and a line played whole through the renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../counting_new.h"
#include "../voiceout/handdevice.h"
#include "stagevoice/voice.h"
#include "voiceout/renderer.h"

namespace palimbrosa::stagevoice {
namespace mix_test {

struct sunk {
  std::vector<voice::Chunk> chunks;
};

TEST(StageMix, TheFirstChunkStarts20MsBeforeTheFirstPump) {
  sunk s;
  mixSource m(1000, [&](const voice::Chunk& c) { s.chunks.push_back(c); });
  m.Set(Clip{kLineClip, 4980, std::vector<int16_t>(5, 100)});
  m.PumpTo(5000);
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].AtMs, 4980.0);
  EXPECT_TRUE(s.chunks[0].Restart);
  EXPECT_EQ(s.chunks[0].PCM, (std::vector<int16_t>{100, 100, 100, 100, 100, 0, 0, 0, 0, 0}));
}

TEST(StageMix, OverlappingClipsAreSummedAndClipped) {
  sunk s;
  mixSource m(1000, [&](const voice::Chunk& c) { s.chunks.push_back(c); });
  m.Set(Clip{kLineClip, 1000, {30000, 30000, -30000, -30000, 5, 0, 0, 0, 0, 0}});
  m.Set(Clip{kRiserClip, 1002, {-30000, -30000, 10000, 100}});  // starts two samples in
  m.PumpTo(1020);
  ASSERT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.chunks[0].PCM,
            (std::vector<int16_t>{30000, 30000, -32768, -32768, 10005, 100, 0, 0, 0, 0}));
  m.Clear(kRiserClip);
  m.Clear(kLineClip);
  m.PumpTo(1030);
  EXPECT_EQ(s.chunks.size(), 1u) << "silence makes no chunk";
}

TEST(StageMix, PumpingAllocatesNothing) {
  int chunks = 0;
  mixSource m(48000, [&](const voice::Chunk&) { chunks++; });
  m.Set(Clip{kLineClip, 0, std::vector<int16_t>(48000 * 2, 1000)});
  m.Set(Clip{kRiserClip, 500, std::vector<int16_t>(48000, -1000)});
  m.PumpTo(0);
  const long before = palimbrosa::testing::AllocationCount();
  for (int64_t t = 10; t <= 2000; t += 10)
    m.PumpTo(t);
  EXPECT_EQ(palimbrosa::testing::AllocationCount() - before, 0);
  EXPECT_GT(chunks, 150);
}

// The renderer writes up to a horizon that falls anywhere within a ms, and asks the mix up to the
// whole ms below it: whatever the mix left short of the horizon would be written as silence, and
// its next chunk would start behind the written frames, losing that much of the line at every
// wake-up.
TEST(StageMix, ALineThroughTheRendererIsWrittenWholeAtItsInstant) {
  constexpr int kRate = 50000;
  constexpr int64_t kAhead = 7'000'000;  // party ms minus device ms
  for (double everyMs : {10.0, 10.37, 7.9}) {
    SCOPED_TRACE(everyMs);
    voiceout::testing::HandDevice dev;
    dev.rate = kRate;
    dev.period = kRate / 100;
    dev.buffer = kRate / 25;
    dev.pipeFrames = kRate / 100;
    auto party = [&] {
      return static_cast<int64_t>(std::floor(static_cast<double>(dev.Now100ns()) / 10000.0)) +
             kAhead;
    };
    voiceout::Renderer r(dev, party, nullptr, voiceout::Tuner(kRate, dev.period, dev.buffer, 0));
    const int prefill = r.Prime([&] { dev.Advance(0.5); });
    ASSERT_TRUE(dev.Prefill(prefill).ok());
    r.NotePrefill(prefill);
    ASSERT_TRUE(dev.Start().ok());
    mixSource m(kRate, [&](const voice::Chunk& c) { r.OnChunk(c); });
    r.Attach(&m);
    auto run = [&](double ms) {
      for (double t = 0; t < ms; t += everyMs) {
        dev.Advance(everyMs);
        ASSERT_TRUE(r.Step().ok());
      }
    };
    run(300);
    const double at = static_cast<double>(party() + 300);
    const std::vector<int16_t> line(kRate / 2, 9000);
    m.Set(Clip{kLineClip, at, line});
    run(1200);
    EXPECT_EQ(r.Stats().Placer.LateSamples, 0);
    EXPECT_EQ(dev.nonzero, static_cast<int64_t>(line.size())) << "every sample of the line";
    ASSERT_EQ(dev.heard100.size(), 1u) << "heard as one sound, with no gap in it";
    EXPECT_NEAR(dev.heard100[0] / 10000.0 + kAhead, at, 1.0);
  }
}

}  // namespace mix_test
}  // namespace palimbrosa::stagevoice
