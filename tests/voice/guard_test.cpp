// The howl guard in simulated rooms: its output, delayed by the loop delay and filtered by a room
// with a gain peak, comes back into the next input, while a fixed generator sings a harmonic
// vowel. Also the start ceiling, the endings line and a frame that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../allocation_count.h"
#include "voice/guard.h"

namespace palimbrosa::voice {
namespace guard_test {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

// A sung vowel: harmonics of 220 Hz falling 1/h, lifted around its formants; fixed phases.
struct Vowel {
  double amp = 1500;
  std::vector<std::pair<double, double>> formants = {{700, 2}, {1200, 1}};  // Hz, lift
  double sample(int64_t i) const {
    double t = double(i) / kRate;
    double v = 0;
    for (int h = 1; 220 * h < 7500; ++h) {
      double f = 220.0 * h;
      double lift = 1;
      for (auto [fh, l] : formants)
        lift += l * std::exp(-std::pow((f - fh) / 200, 2));
      v += amp / h * lift * std::sin(2 * std::numbers::pi * f * t + 0.7 * h * h);
    }
    return v;
  }
};

// A room: the singer (a vowel, a tone from elsewhere, a little noise) and the echo of what the
// phone sent, loopMs later through a resonance of peakGain at peakHz. The phone's chain is as
// small as the guard needs: a fixed level gain, the guard's cuts, its duck.
class Room {
 public:
  int loopMs = 60;
  int guardLoopMs = -1;  // what the phone takes the loop delay for; loopMs when -1
  double peakHz = 2500;
  double peakGain = 0;
  double peakQ = 50;
  double noiseRms = 5;
  double floorRms = 10;
  // The gate's floor over time (ms), when it is not floorRms throughout.
  std::function<double(int64_t)> floorAt;
  Vowel vowel;
  bool singing = true;
  // The singer's loudness over time (ms), a factor on the vowel; steady when not set.
  std::function<double(int64_t)> swell;
  // A tone that does not come from the room: its amplitude at a time (ms), and its Hz.
  std::function<double(int64_t)> toneAmp;
  double toneHz = 1000;
  // Whether the singer's frame at a time carries voice.
  std::function<bool(int64_t)> voicedAt = [](int64_t) { return true; };

  NotchBank bank;
  Level level;
  FeedbackGuard guard{kRate, bank, level};

  Room() { level.SetCeiling(1.0); }
  std::vector<std::string> lines;
  int64_t now = 0;  // the time of the next frame

  struct Start {
    int64_t at;
    bool loud;
  };
  std::vector<Start> starts;
  struct End {
    int64_t at;
    int ending;
  };
  std::vector<End> ends;
  long allocations = 0;  // made by Analyze in frames where no test ended
  // After each frame, by its time: the guard's duck and whether the level stage was frozen.
  std::map<int64_t, double> duckAt;
  std::map<int64_t, bool> frozenAt;

  // The level stage at gain under ceiling, held there: the singer is already levelled.
  void SetGain(double gain, double ceiling) {
    level.SetTrim(-12);  // so a gain as low as 0.126 is allowed
    level.SetCeiling(gain);
    level.SetCeiling(ceiling);
  }

  void Run(int64_t untilMs) {
    if (sent.empty()) start();
    while (now < untilMs)
      step();
  }

 private:
  void start() {
    guard.OnLine = [this](const std::string& l) { lines.push_back(l); };
    guard.SetLoopDelayMs(guardLoopMs < 0 ? loopMs : guardLoopMs);
    delay = loopMs * kRate / 1000;
    sent.assign(delay + kFrame, 0);
    double w = 2 * std::numbers::pi * peakHz / kRate;
    double alpha = std::sin(w) / (2 * peakQ);
    double a0 = 1 + alpha;
    b0 = alpha / a0;
    b2 = -alpha / a0;
    a1 = -2 * std::cos(w) / a0;
    a2 = (1 - alpha) / a0;
  }

  void step() {
    int16_t pcm[kFrame];
    for (int i = 0; i < kFrame; ++i, ++sample) {
      double x = sent[(sample - delay) % sent.size()];
      double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      double v = peakGain * y + noise(rng) * noiseRms;
      if (singing) v += vowel.sample(sample) * (swell ? swell(now) : 1);
      if (toneAmp) v += toneAmp(now) * std::sin(2 * std::numbers::pi * toneHz * sample / kRate);
      pcm[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    const bool voiced = voicedAt(now);
    const GuardCounts before = guard.Counts();
    const long allocated = palimbrosa::testing::AllocationCount();
    guard.Analyze(pcm, kFrame, voiced, now, level.Gain(), floorAt ? floorAt(now) : floorRms);
    const GuardCounts& after = guard.Counts();
    if (after.Endings == before.Endings)
      allocations += palimbrosa::testing::AllocationCount() - allocated;
    if (after.Tests > before.Tests) starts.push_back({now, after.LoudTests > before.LoudTests});
    for (int e = 0; e < kGuardEndings; ++e)
      if (after.Endings[e] > before.Endings[e]) ends.push_back({now, e});
    duckAt[now] = guard.Duck();
    frozenAt[now] = level.Frozen();
    if (voiced) {
      level.Apply(pcm, kFrame);
      bank.Apply(pcm, kFrame);
      if (guard.Duck() < 1)
        for (int16_t& s : pcm)
          s = static_cast<int16_t>(s * guard.Duck());
    } else {
      std::fill(pcm, pcm + kFrame, 0);
    }
    for (int i = 0; i < kFrame; ++i)
      sent[(sample - kFrame + i) % sent.size()] = pcm[i];
    now += 10;
  }

  int delay = 0;
  std::vector<double> sent;  // what the phone sent, a loop delay and a frame of it
  int64_t sample = 0;
  double b0 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::mt19937 rng{7};
  std::normal_distribution<double> noise{0, 1};
};

std::string endingsOf(const Room& room) {
  std::string out;
  for (auto& e : room.ends)
    out += (out.empty() ? "" : "; ") + std::string(kGuardEndingNames[e.ending]) + " at " +
           std::to_string(e.at);
  return out;
}

// A tone that comes from the singer's side of the room, steady at 3000.
double steadyTone(int64_t) {
  return 3000;
}

// What a room's log says, with the drop's digits left out: "it fell … dB".
std::string withoutDrop(std::string line) {
  size_t at = line.find("it fell ");
  if (at == std::string::npos) return line;
  size_t end = line.find(" dB", at);
  return line.replace(at + 8, end - at - 8, "…");
}

TEST(GuardRoom, AHowlIsCutAndProvenOneLoopLaterAndLowersTheCeiling) {
  struct Case {
    const char* name;
    double gain;
    double wantCeiling;
    const char* wantLine;
  };
  const Case cases[] = {
      {"gain 1.0 under ceiling 1.0", 1.0, 0.501,
       "🎤 FEEDBACK at 2500 Hz proven: it fell … dB one loop delay after the phone cut it; "
       "cut kept (1 of 8), level ceiling +0.0 -> -6.0 dB"},
      // The howl's gain less 6 dB would be -20 dB: one proof lowers the ceiling 12 dB at most.
      {"gain 0.2 under ceiling 1.0", 0.2, 0.251,
       "🎤 FEEDBACK at 2500 Hz proven: it fell … dB one loop delay after the phone cut it; "
       "cut kept (1 of 8), level ceiling +0.0 -> -12.0 dB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    room.peakGain = 1.3 / c.gain;  // the loop gains 2.3 dB a round at 2500 Hz
    room.SetGain(c.gain, 1.0);
    room.Run(1500);
    EXPECT_TRUE(room.starts.empty()) << "a test in the guard's first 1500 ms";
    room.Run(1800);
    ASSERT_EQ(room.starts.size(), 1u);
    EXPECT_EQ(room.starts[0].at, 1500);
    EXPECT_FALSE(room.starts[0].loud);
    // Judged at the first frame 220 ms after the cut: the loop delay and 160 ms.
    EXPECT_EQ(endingsOf(room), "proven at 1720");
    ASSERT_EQ(room.lines.size(), 1u);
    EXPECT_EQ(withoutDrop(room.lines[0]), c.wantLine);
    EXPECT_GE(room.guard.Counts().LastDropDb, 8);
    EXPECT_NEAR(room.guard.Counts().LastConfirmHz, 2500, 1);
    EXPECT_EQ(room.guard.Counts().LastConfirmAt, 1720);
    EXPECT_NEAR(room.level.Ceiling(), c.wantCeiling, 0.001);
    EXPECT_EQ(room.bank.KeptCount(), 1);
    EXPECT_FALSE(room.level.Frozen());
    // The kept cut holds the howl down: nothing more to test.
    room.Run(6000);
    EXPECT_EQ(room.starts.size(), 1u) << endingsOf(room);
  }
}

TEST(GuardRoom, AFullBankGivesUpItsOldestKeptCutAndTheHowlWaits100Ms) {
  Room room;
  room.peakGain = 1.3;
  room.SetGain(1.0, 1.0);
  for (int i = 0; i < NotchBank::kSlots; ++i)
    room.bank.Keep(room.bank.Add(4000 + 200 * i, -12, 16), -12);
  room.Run(1830);
  // At 1500 the bank had no room: its oldest kept cut went, and the next test waited 100 ms.
  ASSERT_EQ(room.starts.size(), 1u);
  EXPECT_EQ(room.starts[0].at, 1600);
  EXPECT_EQ(endingsOf(room), "proven at 1820");
  ASSERT_EQ(room.lines.size(), 1u);
  EXPECT_NE(room.lines[0].find("; cut kept (8 of 8), "), std::string::npos) << room.lines[0];
}

TEST(GuardRoom, AToneThatDoesNotFollowTheCutIsLeftAloneForAWhile) {
  struct Case {
    const char* name;
    double peakGain;  // the share of the tone that is the room's echo of the voice
    const char* wantEnding;
    int64_t wantNextStart;
    const char* wantLine;
  };
  const Case cases[] = {
      {"a steady tone from elsewhere", 0, "not feedback at 1720", 1720 + 3000,
       "🎤 a loud tone at 1000 Hz is not feedback (it fell … dB when the phone turned down): "
       "left alone"},
      {"a tone that falls only 4 dB", 0.4, "loud fell a little at 1720", 1720 + 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    room.peakHz = 1000;
    room.peakGain = c.peakGain;
    room.toneAmp = steadyTone;
    room.Run(1730);
    ASSERT_EQ(room.starts.size(), 1u);
    EXPECT_EQ(room.starts[0].at, 1500);  // loud at one frequency for 1500 ms: tested as it is
    EXPECT_TRUE(room.starts[0].loud);
    EXPECT_EQ(endingsOf(room), c.wantEnding);
    // The voice ducks 6 dB in two 3 dB steps for the test and comes back the same way; the
    // level stage holds its gain while the test runs.
    const double d3 = std::pow(10.0, -3.0 / 20), d6 = std::pow(10.0, -6.0 / 20);
    const std::vector<std::pair<int64_t, double>> wantDuck = {{1490, 1},  {1500, 1},  {1510, d3},
                                                              {1520, d6}, {1710, d6}, {1720, d6}};
    for (auto [t, want] : wantDuck)
      EXPECT_NEAR(room.duckAt.at(t), want, 1e-9) << "at " << t;
    EXPECT_FALSE(room.frozenAt.at(1490));
    EXPECT_TRUE(room.frozenAt.at(1500));
    EXPECT_TRUE(room.frozenAt.at(1710));
    EXPECT_FALSE(room.frozenAt.at(1720));
    EXPECT_EQ(room.lines.size() == 1 ? withoutDrop(room.lines[0]) : "", c.wantLine);
    room.Run(1750);
    EXPECT_NEAR(room.duckAt.at(1730), d3, 1e-9);
    EXPECT_EQ(room.duckAt.at(1740), 1);
    room.Run(c.wantNextStart + 10);
    ASSERT_EQ(room.starts.size(), 2u);
    EXPECT_EQ(room.starts[1].at, c.wantNextStart);
  }
}

TEST(GuardRoom, TwoSmallFallsOfALoudToneProveAHowlWhen2To15SecondsApart) {
  struct Case {
    int64_t apartMs;  // between the endings of the two tests
    const char* wantSecond;
  };
  const Case cases[] = {
      {1500, "loud fell a little"}, {1990, "loud fell a little"},  {2000, "proven twice"},
      {15000, "proven twice"},      {15010, "loud fell a little"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apartMs);
    Room room;
    room.peakHz = 1000;
    room.peakGain = 0.4;
    room.toneAmp = steadyTone;
    // After the first test the gate's floor sits over the tone, so no test starts until the
    // floor is back; then the second starts at once.
    const int64_t back = 1720 + c.apartMs - 220;
    room.floorAt = [back](int64_t t) { return t <= 1720 || t >= back ? 10.0 : 30000.0; };
    room.Run(1720 + c.apartMs + 10);
    EXPECT_EQ(endingsOf(room), "loud fell a little at 1720; " + std::string(c.wantSecond) + " at " +
                                   std::to_string(1720 + c.apartMs));
    if (std::string(c.wantSecond) == "proven twice") {
      ASSERT_EQ(room.lines.size(), 1u);
      EXPECT_EQ(withoutDrop(room.lines[0]),
                "🎤 FEEDBACK at 1000 Hz proven (a second fall at the right moment): it fell … dB "
                "one loop delay after the phone turned down; cut kept (1 of 8), level ceiling "
                "+0.0 -> -6.0 dB");
    } else {
      EXPECT_TRUE(room.lines.empty());
    }
  }
}

TEST(GuardRoom, ATestIsJudgedOneLoopDelayAnd160MsAfterItsStart) {
  struct Case {
    int roomLoopMs;
    int guardLoopMs;
    bool dip;  // the tone dips 6 dB for 30 ms, 20 ms after the test starts
    const char* want;
  };
  const Case cases[] = {
      {60, 60, false, "loud fell a little at 1720"},
      {200, 200, false, "loud fell a little at 1860"},
      // The chain's cap on the loop delay: the longest a test runs.
      {400, 400, false, "loud fell a little at 2060"},
      // The fall came 150 ms after the cut where the phone expected it by 140.
      {150, 60, false, "wrong moment at 1720"},
      // Before a short loop's cut can act, any dip is a fall too early; a long loop looks only
      // at the last three points before its cut can act.
      {60, 60, true, "fell early at 1720"},
      {200, 200, true, "loud fell a little at 1860"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.roomLoopMs << " ms, dip " << c.dip);
    Room room;
    room.loopMs = c.roomLoopMs;
    room.guardLoopMs = c.guardLoopMs;
    room.peakHz = 1000;
    room.peakGain = 0.4;
    const bool dip = c.dip;
    room.toneAmp = [dip](int64_t t) { return dip && t >= 1520 && t < 1550 ? 1500.0 : 3000.0; };
    room.Run(2100);
    ASSERT_FALSE(room.ends.empty());
    ASSERT_EQ(room.starts[0].at, 1500);
    room.ends.resize(1);
    EXPECT_EQ(endingsOf(room), c.want);
    EXPECT_EQ(room.guard.TestDelayMs(), c.guardLoopMs);
  }
}

TEST(GuardRoom, ALoudVowelWithHarmonicsWaitsUntilLoudFor1500Ms) {
  struct Case {
    const char* name;
    bool vowel;
    int64_t wantFirstAt;
  };
  // Both swell by 0.9 dB a frame out of the room's noise from 500 ms and hold from 1200 ms.
  const Case cases[] = {
      {"a pure tone", false, 1500},
      {"a vowel whose 880 Hz has a strong 1760 Hz beside it", true, 500 + 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    auto swell = [](int64_t t) {
      return t < 500 ? 0.0 : std::pow(10.0, std::min(0.0, double(t - 1200) * 0.09 / 20));
    };
    if (c.vowel) {
      room.vowel.amp = 4000;
      room.vowel.formants = {{880, 6}, {1760, 6}};
      room.swell = swell;
    } else {
      room.singing = false;
      room.toneHz = 880;
      room.toneAmp = [swell](int64_t t) { return 4000 * swell(t); };
    }
    room.Run(2500);
    ASSERT_FALSE(room.starts.empty());
    EXPECT_TRUE(room.starts[0].loud);
    EXPECT_GE(room.starts[0].at, c.wantFirstAt);
    EXPECT_LE(room.starts[0].at, c.wantFirstAt + 20);
  }
}

TEST(GuardRoom, AHowlBesideASteadyToneIsProvenAndTheToneRefusedTwice) {
  Room room;
  room.peakGain = 1.3;        // a howl grows at 2500 Hz
  room.toneAmp = steadyTone;  // while a tone from elsewhere sounds at 1000 Hz
  room.Run(5000);
  EXPECT_EQ(endingsOf(room), "not feedback at 1720; proven at 2160; not feedback at 4940");
  const GuardCounts& c = room.guard.Counts();
  EXPECT_EQ(c.EndingsLine(), "tests 3: proven 1, not feedback 2");
  EXPECT_EQ(c.Tests, 3);
  EXPECT_EQ(c.LoudTests, 2);
  EXPECT_EQ(c.Confirms, 1);
  EXPECT_EQ(c.Refusals, 2);
  EXPECT_EQ(c.Unknowns, 0);
}

TEST(GuardRoom, AnOrdinaryFrameAllocatesNothing) {
  // 1000 frames: listening, a test of a howl and its proof, then the kept cut at work.
  Room room;
  room.peakGain = 1.3;
  room.Run(10000);
  EXPECT_EQ(room.guard.Counts().Tests, 1);
  EXPECT_EQ(room.allocations, 0);
}

TEST(GuardCounts, EndingsLineNamesTheEndingsThatHappened) {
  struct Case {
    std::vector<std::pair<GuardEnding, int>> endings;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{kEndProven, 1}, {kEndNotFeedback, 2}}, "tests 3: proven 1, not feedback 2"},
      {{{kEndLoudFellALittle, 1}, {kEndVoiceStopped, 4}},
       "tests 5: voice stopped 4, loud fell a little 1"},
  };
  for (const Case& c : cases) {
    GuardCounts counts;
    for (auto [e, n] : c.endings)
      counts.Endings[e] = n;
    EXPECT_EQ(counts.EndingsLine(), c.want);
  }
}

TEST(GuardStartCeiling, MoreSpeakersStartTheVoiceLower) {
  struct Case {
    int phones, laptops;
    double want;
  };
  const Case cases[] = {
      {4, 0, 0}, {0, 1, 0}, {5, 0, -0.969}, {0, 2, -2.041}, {10, 10, -6}, {-3, -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(StartCeilingDb(c.phones, c.laptops), c.want, 0.001)
        << c.phones << " phones, " << c.laptops << " laptops";
  EXPECT_EQ(StartCeilingNote(5, 0, StartCeilingDb(5, 0)),
            "🎤 the voice starts at -1.0 dB: 5 phone(s) and 0 laptop(s) play it (more speakers in "
            "the loop: lower, so the room does not ring)");
  EXPECT_EQ(StartCeilingNote(4, 0, StartCeilingDb(4, 0)),
            "🎤 the voice starts at +0.0 dB: 4 phone(s) and 0 laptop(s) play it");
}

}  // namespace guard_test
}  // namespace palimbrosa::voice
