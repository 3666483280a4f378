// The tracker on real sound: kick tracks at 90, 120 and 150 BPM, checked against the kicks' own
// times and against aubio's beat and tempo on the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "../app/tempdir.h"
#include "beat/beat.h"
#include "clicktrack.h"

namespace palimbrosa::beat {
namespace clicks_test {

using app::testing::TempDir;

// Distance from t to the nearest of the times, in ms.
double nearestMs(double t, const std::vector<double>& times) {
  double best = std::numeric_limits<double>::infinity();
  for (double b : times)
    best = std::min(best, std::fabs(t - b));
  return best;
}

class Clicks : public ::testing::TestWithParam<int> {};

TEST_P(Clicks, TempoAndBeatsAgreeWithTheKicksAndWithAubio) {
  const int bpm = GetParam();
  TempDir dir;
  const testing::ClickTrack track = testing::MakeClickTrack(dir.path(), bpm, 20);
  ASSERT_EQ(track.samples.size(), 44100u * 20) << "sox could not make the click track";
  const double aubioBpm = testing::AubioTempo(track.wav);
  const std::vector<double> aubioBeats = testing::AubioBeats(track.wav);
  ASSERT_GT(aubioBpm, 0) << "aubio-tools (scripts/setup.sh) is needed for the reference";
  ASSERT_GT(aubioBeats.size(), 20u);

  // The stream starts at 100 s on the program's clock; 10 ms chunks stamped at their last sample.
  const int64_t t0 = 100000;
  Tracker t(44100);
  int64_t firstOk = -1;
  for (size_t i = 0; i < track.samples.size(); i += 441) {
    const int64_t at = t0 + static_cast<int64_t>(std::llround((i + 440) / 44.1));
    t.Push(track.samples.data() + i, 441, at);
    if (firstOk < 0 && t.EstimateAt(at).OK) firstOk = at - t0;
  }
  ASSERT_GE(firstOk, 3000) << "nothing can be published before 3 s of frames";
  EXPECT_LE(firstOk, 4500);
  const int64_t end = t0 + 20000;
  const Estimate e = t.EstimateAt(end);
  ASSERT_TRUE(e.OK);
  EXPECT_NEAR(e.BPM, bpm, 1);
  EXPECT_NEAR(e.BPM, aubioBpm, 1);
  EXPECT_GE(e.Conf, 0.35);
  EXPECT_LE(e.BeatAtMs, end);
  EXPECT_GT(e.BeatAtMs, end - e.PeriodMs - 10);

  std::vector<double> kicks, aubio;
  for (double k = 0; k < 20; k += 60.0 / bpm)
    kicks.push_back(k * 1000);
  for (double b : aubioBeats)
    aubio.push_back(b * 1000);
  const double beat = static_cast<double>(e.BeatAtMs - t0);
  std::printf("%d BPM: OK after %lld ms, %.2f BPM (aubio %.2f), beat %.1f ms from a kick, %.1f ms from aubio's\n",
              bpm, static_cast<long long>(firstOk), e.BPM, aubioBpm, nearestMs(beat, kicks), nearestMs(beat, aubio));
  EXPECT_LE(nearestMs(beat, kicks), 25) << "beat at " << beat << " ms";
  EXPECT_LE(nearestMs(beat, aubio), 25) << "beat at " << beat << " ms";
}

INSTANTIATE_TEST_SUITE_P(Bpm, Clicks, ::testing::Values(90, 120, 150));

}  // namespace clicks_test
}  // namespace palimbrosa::beat
