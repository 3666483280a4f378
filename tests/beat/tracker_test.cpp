// The tracker's sample clock, its frames and ring, the onset detector's input guards and the
// read side.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "beat/beat.h"
#include "peek.h"

namespace palimbrosa::beat {
namespace tracker_test {

using P = TrackerPeek;

TEST(Tracker, RateDecidesHopRingAndSchedule) {
  struct Case {
    int given, rate, hop, ring;
    double fps;
  };
  const Case cases[] = {
      {7999, 48000, 480, 800, 100},
      {0, 48000, 480, 800, 100},
      {384001, 48000, 480, 800, 100},
      {44100, 44100, 441, 800, 100},
      {22050, 22050, 220, 802, 22050.0 / 220},
      {8000, 8000, 80, 800, 100},
  };
  for (const Case& c : cases) {
    Tracker t(c.given);
    EXPECT_EQ(t.SampleRate(), c.rate) << c.given;
    EXPECT_EQ(P::Hop(t), c.hop) << c.given;
    EXPECT_EQ(P::Ring(t), c.ring) << c.given;
    EXPECT_DOUBLE_EQ(P::Fps(t), c.fps) << c.given;
    EXPECT_EQ(P::Tempo(t).analyseEvery, 25) << c.given;
  }
}

TEST(Tracker, EmptyChunkBeforeAnySampleChangesNothing) {
  Tracker t(44100);
  t.Push(nullptr, 0, 5000);
  EXPECT_FALSE(P::ClockSet(t));
  EXPECT_EQ(P::LastEnd(t), 0);
  EXPECT_EQ(P::Frames(t), 0);
  EXPECT_FALSE(t.EstimateAt(100000).OK);
}

// At 8000 Hz a sample is 0.125 ms, so the gap arithmetic is exact.
TEST(Tracker, LateChunkUpTo100MsIsContiguousLaterOneFillsSilence) {
  struct Case {
    int64_t secondAt;
    int64_t frames, vs;
  };
  // The first chunk of 80 samples ends at 1000 ms; a contiguous second one would end at 1010.
  const Case cases[] = {
      {1010, 2, 160},
      {1110, 2, 160},         // 100 ms late: taken as it is
      {1111, 12, 160 + 808},  // 101 ms late: 808 samples of silence first, 10 whole frames
  };
  for (const Case& c : cases) {
    Tracker t(8000);
    std::vector<float> chunk(80, 0.1f);
    t.Push(chunk, 1000);
    t.Push(chunk, c.secondAt);
    EXPECT_EQ(P::Frames(t), c.frames) << c.secondAt;
    EXPECT_EQ(P::Vs(t), c.vs) << c.secondAt;
    EXPECT_EQ(P::LastEnd(t), std::max<int64_t>(1000, c.secondAt)) << c.secondAt;
  }
}

TEST(Tracker, OutOfRangeSamplesAreClampedAndNaNIsZero) {
  struct Case {
    float given, taken;
  };
  const Case cases[] = {{12.0f, 8.0f},
                        {-12.0f, -8.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                        {std::numeric_limits<float>::infinity(), 8.0f}};
  for (const Case& c : cases) {
    Tracker a(44100), b(44100);
    std::vector<float> ca(441 * 3, 0.2f), cb(441 * 3, 0.2f);
    for (int i = 441; i < 441 * 2; i += 7)
      ca[i] = c.given, cb[i] = c.taken;
    a.Push(ca, 1000);
    b.Push(cb, 1000);
    for (int back = 0; back < 3; back++) {
      EXPECT_EQ(P::EnvNewest(a, back), P::EnvNewest(b, back)) << c.given;
      EXPECT_EQ(P::PowNewest(a, back), P::PowNewest(b, back)) << c.given;
    }
  }
  Tracker t(44100);
  t.Push(std::vector<float>(441, 12.0f), 1000);
  EXPECT_FLOAT_EQ(P::PowNewest(t), 64.0f);
}

TEST(Tracker, TwentyMinuteGapMakesOneRingOfSilenceAndCountsTheRest) {
  Tracker t(44100);
  t.Push(std::vector<float>(441, 0.3f), 1000);
  t.Push(nullptr, 0, 1000 + 20 * 60 * 1000);  // a heartbeat after 20 minutes of nothing
  // 800 + 16 frames went through the detector and the analysis schedule: (1 + 816) mod 25.
  EXPECT_EQ(P::Since(t), (1 + 816) % 25);
  EXPECT_NEAR(static_cast<double>(P::Frames(t)), 1 + 20 * 60 * 100, 1);
  EXPECT_EQ(P::Filled(t), 800);
  for (int back = 0; back < 800; back++)
    ASSERT_EQ(P::PowNewest(t, back), 0.0f) << back;
}

TEST(Tracker, EstimateTurnsStaleOneSecondAfterTheLastChunk) {
  Tracker t(44100);
  t.Push(std::vector<float>(441, 0.3f), 7000);
  t.Push(nullptr, 0, 7500);
  detail::TempoState& s = P::Tempo(t);
  s.have = s.phaseSet = true;
  s.period = 50;
  s.conf = 0.9;
  s.steady = 2;
  P::Publish(t, false);
  EXPECT_TRUE(t.EstimateAt(8500).OK);
  EXPECT_FALSE(t.EstimateAt(8501).OK);
  EXPECT_EQ(t.EstimateAt(8501).BPM, P::Est(t).BPM);  // only OK goes
  t.Reset();
  EXPECT_FALSE(t.EstimateAt(8500).OK);
  EXPECT_EQ(t.EstimateAt(8500).LevelDb, -120);
  EXPECT_EQ(P::Frames(t), 0);
}

std::vector<float> tones(int seconds, bool clickEverySecond) {
  // 100, 1000 and 5000 Hz: whole cycles in every 441-sample frame, so every band's energy is
  // the same from frame to frame.
  std::vector<float> s(44100 * seconds);
  for (size_t i = 0; i < s.size(); i++) {
    const double t = static_cast<double>(i) / 44100;
    s[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 100 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 1000 * t) +
                              0.05 * std::sin(2 * std::numbers::pi * 5000 * t));
    if (clickEverySecond && i % 44100 >= 22050 && i % 44100 < 22050 + 441) s[i] *= 4;
  }
  return s;
}

TEST(Onset, SteadyToneGivesNoOnsetAndALouderFrameDoes) {
  Tracker steady(44100), clicked(44100);
  const std::vector<float> a = tones(3, false), b = tones(3, true);
  for (size_t i = 0; i < a.size(); i += 441) {
    steady.Push(a.data() + i, 441, 1000 + static_cast<int64_t>(i / 441) * 10);
    clicked.Push(b.data() + i, 441, 1000 + static_cast<int64_t>(i / 441) * 10);
  }
  // The last second's frames, after two seconds of settling.
  float most = 0;
  for (int back = 0; back < 100; back++)
    most = std::max(most, P::EnvNewest(steady, back));
  EXPECT_NEAR(most, 0.0f, 1e-6f);
  EXPECT_GT(P::EnvNewest(clicked, 49), 1.0f);  // the click's frame at 2.5 s
}

}  // namespace tracker_test
}  // namespace palimbrosa::beat
