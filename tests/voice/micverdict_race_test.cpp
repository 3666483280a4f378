// The mic check's judge fed on one task while the page's meter and the log read it on others:
// every reading takes the judge's own lock, so the thread checker sees no race and the take comes
// out as it would alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "voice/micverdict.h"

namespace palimbrosa::voice {
namespace micverdict_race_test {

TEST(MicVerdictRace, ReadersBesideTheFeedingTask) {
  MicVerdict v;
  std::atomic<bool> fed{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&v, &fed] {
      while (!fed.load()) {
        EXPECT_GE(v.Meter(), 0);
        EXPECT_LE(v.Verdict(4000, 0), kMicTooLoud);
        (void)v.VoiceDbfs();
        (void)v.NeedDb();
        (void)v.TakeSummary();
        (void)v.Peak();
        std::this_thread::yield();
      }
    });
  }
  {
    std::jthread feeder([&v, &fed] {
      // A second of silence, then a three-second take of a voice at about -10 dBFS.
      std::vector<int16_t> silence(160, 0);
      std::vector<int16_t> voice(160);
      for (int i = 0; i < 160; ++i)
        voice[i] = static_cast<int16_t>(i % 2 ? -10362 : 10362);
      for (int64_t at = 0; at < 1000; at += 10)
        v.Frame(silence, at);
      v.BeginTake(1000);
      for (int64_t at = 1000; at < 4000; at += 10)
        v.Frame(voice, at);
      fed.store(true);
    });
  }
  readers.clear();
  EXPECT_EQ(v.Frames(), 400);
  EXPECT_EQ(v.TakeVerdict(0), kMicGood);
}

}  // namespace micverdict_race_test
}  // namespace palimbrosa::voice
