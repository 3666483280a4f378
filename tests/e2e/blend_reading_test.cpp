// The blend test's reader (blend.py) on made recordings: a clean fade from a 440 Hz song into a
// 660 Hz one on both channels, with one fault before the bar line on the left. A player's rate
// nudge splices the outgoing tone by a fraction of a millisecond, which a 40 ms window hears
// spread across 660 Hz too: that is no incoming song. The incoming tone itself, even for 30 ms,
// is. An outgoing song moved within the window is placed by the grid it played last.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "dj_mix.h"

namespace palimbrosa::e2e {
namespace blend_reading_test {

constexpr int kBlendMs = 8 * kMixBeatMs;
constexpr double kBarS = kMixBeforeMs / 1000.0;
constexpr double kFaultS = kBarS - 1.5;
constexpr double kAmp = 0.25;  // each tone and each click at a quarter of full scale

// A song of the mix test: its tone, and a 10 ms click of clickHz on every beat from firstS on.
double song(double t, int toneHz, int clickHz, double firstS) {
  const double beat = kMixBeatMs / 1000.0;
  double v = kAmp * std::sin(2 * std::numbers::pi * toneHz * t);
  const double into = t - firstS - beat * std::floor((t - firstS) / beat);
  if (t >= firstS && into < 0.010) v += kAmp * std::sin(2 * std::numbers::pi * clickHz * into);
  return v;
}

struct Fault {
  const char* what;
  double spliceMs;  // the outgoing song jumps this far ahead over 2 ms, as a time stretch splices
  double leakMs;    // the incoming tone sounds this long at leakDb
  double leakDb;
  double lo, hi;  // what the left channel's reading before the bar line must be within (dB)
  double atS = kFaultS;  // where the fault begins
};

// The room's recording of the fade (16-bit stereo at kRoomRate), the fault on the left only.
void writeRoom(const std::string& path, const MixTrack& out, const MixTrack& in, const Fault& f) {
  const double spanS = (kMixBeforeMs + kBlendMs + kMixAfterMs) / 1000.0;
  const auto frames = static_cast<size_t>(spanS * kRoomRate);
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; i++) {
    const double t = static_cast<double>(i) / kRoomRate;
    const double u = std::clamp((t - kBarS) / (kBlendMs / 1000.0), 0.0, 1.0);
    const double fade = u * std::numbers::pi / 2;
    const double incoming =
        t >= kBarS ? std::sin(fade) * song(t - kBarS, in.toneHz, in.clickHz, 0) : 0;
    for (int ch : {0, 1}) {
      double outgoing = song(t, out.toneHz, out.clickHz, 0);
      double v = incoming;
      if (ch == 0 && f.spliceMs > 0) {
        const double w = std::clamp((t - f.atS) / 0.002, 0.0, 1.0);
        outgoing = (1 - w) * outgoing + w * song(t + f.spliceMs / 1000, out.toneHz, out.clickHz, 0);
      }
      if (ch == 0 && t >= kFaultS && t < kFaultS + f.leakMs / 1000)
        v += kAmp * std::pow(10, f.leakDb / 20) * std::sin(2 * std::numbers::pi * in.toneHz * t);
      v += std::cos(fade) * outgoing;
      pcm[i * 2 + ch] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()),
             static_cast<std::streamsize>(pcm.size() * 2));
}

const MixTrack kOut{440, 4000, 0, "", ""};
const MixTrack kIn{660, 6000, 0, "", ""};

// The reading of that fade with the fault f on its left channel.
BlendHeard readWith(const TempDir& dir, const Fault& f) {
  const std::string path = dir.path + "/room.raw";
  writeRoom(path, kOut, kIn, f);
  return blendRead(path, 0, kBlendMs, kOut, kIn);
}

TEST(BlendReading, BeforeTheBarLineOnlyTheIncomingToneCountsNotAClickSpreadOverIt) {
  const std::vector<Fault> faults = {
      // 150 degrees of the 440 Hz tone.
      {"a splice of the outgoing song", 0.95, 0, 0, -200, -30},
      {"the incoming tone for 200 ms at -24 dB", 0, 200, -24, -25.5, -22.5},
      {"the incoming tone for 30 ms at -24 dB", 0, 30, -24, -30, -20},
  };
  TempDir dir("blendreading");
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    const BlendHeard b = readWith(dir, f);
    ASSERT_TRUE(b.heard(0) && b.heard(1)) << b.text;
    EXPECT_GE(b.before[0], f.lo) << b.text;
    EXPECT_LE(b.before[0], f.hi) << b.text;
    EXPECT_LT(b.before[1], -30) << "the clean channel: " << b.text;
    EXPECT_NEAR(b.crossDb[1], -3, 0.5) << b.text;
  }
}

// The outgoing song jumps 9 ms ahead within the 4 s read before the bar line, the incoming one
// comes in on the bar line of where it stood before: against the grid last heard, it is 9 ms
// late. Read as the median of all the outgoing clicks it came out on the old grid (more of them
// lay there) or halfway, a grid the song never played.
TEST(BlendReading, TheBarLineIsWhereTheOutgoingSongPlayedLast) {
  const std::vector<Fault> moves = {
      {"moved between its fifth and sixth clicks", 9, 0, 0, -200, 0, kBarS - 1.75},
      {"moved between its fourth and fifth clicks", 9, 0, 0, -200, 0, kBarS - 2.25},
  };
  TempDir dir("blendreading");
  for (const Fault& f : moves) {
    SCOPED_TRACE(f.what);
    const BlendHeard b = readWith(dir, f);
    ASSERT_TRUE(b.heard(0) && b.heard(1)) << b.text;
    EXPECT_NEAR(b.first[0], 9, 1) << b.text;
    EXPECT_NEAR(b.first[1], 0, 1) << "the clean channel: " << b.text;
  }
}

}  // namespace blend_reading_test
}  // namespace palimbrosa::e2e
