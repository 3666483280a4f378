// The mic check's judge as one table of takes: a second of room and a three-second take, judged
// as a take and as the running verdict at its end; clips a second apart; and the meter position
// from which a voice counts as good.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "voice/micverdict.h"

namespace palimbrosa::voice {
namespace micverdict_test {

constexpr int kFrame = 160;

// The RMS of a voice at dbfs.
int rmsAt(double dbfs) {
  return static_cast<int>(std::lround(32768 * std::pow(10.0, dbfs / 20)));
}

// A 10 ms frame of RMS rms (+rms, -rms, ...); a clipped one carries one sample of 32000.
std::vector<int16_t> buzz(int rms, bool clipped = false) {
  std::vector<int16_t> f(kFrame);
  for (int i = 0; i < kFrame; ++i)
    f[i] = static_cast<int16_t>(i % 2 ? -rms : rms);
  if (clipped) f[0] = 32000;
  return f;
}

// Frames stamped from..to (inclusive) 10 ms apart, the ones stamped in clips clipped.
void feed(MicVerdict& v, int rms, int64_t from, int64_t to, const std::set<int64_t>& clips = {}) {
  for (int64_t at = from; at <= to; at += 10)
    v.Frame(buzz(rms, clips.count(at) > 0), at);
}

TEST(MicVerdict, TakesAndTheRunningVerdict) {
  struct Case {
    std::string name;
    int roomRms, voiceRms;
    std::set<int64_t> clips;
    double ceilDb;
    int take, running;
    std::string summary;  // "" when not checked
  };
  const std::vector<Case> cases = {
      {"nothing above the signal floor",
       0,
       60,
       {},
       0,
       kMicNoSound,
       kMicNoSound,
       "take: no voiced frame"},
      {"three clips within a second win over a quiet voice",
       0,
       rmsAt(-30),
       {3000, 3500, 3990},
       0,
       kMicTooLoud,
       kMicTooLoud,
       ""},
      {"clips before the take do not count in it",
       0,
       rmsAt(-10),
       {950, 990, 1100},
       0,
       kMicGood,
       kMicGood,
       ""},
      {"a signal the gate never opens for",
       100,
       100,
       {},
       0,
       kMicTooQuiet,
       kMicWaiting,
       "take: no voiced frame"},
      {"-22 dBFS under 0 dB",
       0,
       rmsAt(-22),
       {},
       0,
       kMicGood,
       kMicGood,
       "take: voice -22.0 dBFS over 300 voiced frames, most clipped frames in a second 0"},
      {"-24 dBFS under 0 dB", 0, rmsAt(-24), {}, 0, kMicTooQuiet, kMicTooQuiet, ""},
      {"-16.5 dBFS under -6 dB", 0, rmsAt(-16.5), {}, -6, kMicGood, kMicGood, ""},
      {"-17.5 dBFS under -6 dB", 0, rmsAt(-17.5), {}, -6, kMicTooQuiet, kMicTooQuiet, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MicVerdict v;
    EXPECT_EQ(v.Verdict(0, c.ceilDb), kMicWaiting);
    feed(v, c.roomRms, 0, 990, c.clips);
    v.BeginTake(1000);
    feed(v, c.voiceRms, 1000, 3990, c.clips);
    EXPECT_EQ(v.Verdict(3990, c.ceilDb), c.running);
    EXPECT_EQ(v.TakeVerdict(c.ceilDb), c.take);
    if (!c.summary.empty()) {
      EXPECT_EQ(v.TakeSummary(), c.summary);
    }
    EXPECT_EQ(v.Frames(), 400);
  }
}

TEST(MicVerdict, ReadingsOfAVoice) {
  MicVerdict v;
  EXPECT_TRUE(std::isnan(v.VoiceDbfs()));
  EXPECT_TRUE(std::isnan(v.NeedDb()));
  EXPECT_EQ(v.Meter(), 0);
  feed(v, 0, 0, 990);
  feed(v, rmsAt(-30), 1000, 1990);
  EXPECT_NEAR(v.VoiceDbfs(), -30, 0.01);
  EXPECT_NEAR(v.NeedDb(), 20 * std::log10(5200 / 32768.0) + 30, 0.01);
  EXPECT_NEAR(v.Meter(), 0.5, 0.001);
  EXPECT_EQ(v.VoicedFrames(), 100);
  EXPECT_EQ(v.Peak(), rmsAt(-30));
  // Three seconds without a signal is no sound again.
  feed(v, 0, 2000, 4990);
  EXPECT_EQ(v.Verdict(4980, 0), kMicTooQuiet);
  EXPECT_EQ(v.Verdict(4990, 0), kMicNoSound);
}

TEST(MicVerdict, ClipsMoreThanASecondApartAreNeverTooLoud) {
  MicVerdict v;
  feed(v, 0, 0, 990);
  v.BeginTake(1000);
  for (int64_t at = 1000; at <= 4990; at += 10) {
    v.Frame(buzz(rmsAt(-10), (at - 1000) % 1010 == 0), at);
    ASSERT_NE(v.Verdict(at, 0), kMicTooLoud) << at;
  }
  EXPECT_EQ(v.TakeVerdict(0), kMicGood);
  EXPECT_EQ(v.TakeSummary().substr(v.TakeSummary().size() - 2), " 1");
}

TEST(MicVerdict, GoodFromOnTheMeter) {
  struct Case {
    double ceilDb, want;
  };
  for (const Case& c : std::vector<Case>{{0, 0.617}, {-6, 0.717}, {-60, 1}, {60, 0}})
    EXPECT_NEAR(GoodFrom(c.ceilDb), c.want, 0.001) << c.ceilDb;
}

}  // namespace micverdict_test
}  // namespace palimbrosa::voice
