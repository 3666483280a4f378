// The stage voice's mix on the output's audio thread: where its first chunk starts, clips summed
// and clipped, and no allocation per call.
#include <gtest/gtest.h>

#include <vector>

#include "../counting_new.h"
#include "stagevoice/voice.h"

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

}  // namespace mix_test
}  // namespace palimbrosa::stagevoice
