// The playout buffer driven by hand-moved party time: a singer's frames arrive a set time after
// capture and the slots are pulled every 10 ms, so each edge of the buffer shows as exact
// counters and samples. Party time starts just before the 32-bit stamps wrap, so every scene
// plays across the wrap.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include "../allocation_count.h"
#include "voice/frame.h"
#include "voice/playout.h"

namespace palimbrosa::voice {
namespace playout_test {

constexpr int kN = kFrameSamples;
constexpr int32_t kSingerHash = 0x1A47E90B;
constexpr int64_t kStart = (int64_t{1} << 32) - 3000;

using Samples = std::array<int16_t, kN>;

// Samples are rounded to the nearest integer: within a half, give or take the last bits of the
// gains' arithmetic.
constexpr double kHalf = 0.5 + 1e-9;

// A singer holding a 200 Hz note, its frames coded in capture order as a phone codes them.
// Capture times in silent are silence frames; from shiftAt on, the capture is re-anchored and
// every stamp is shift ms off the 10 ms grid.
class Singer {
 public:
  std::set<int64_t> silent;
  int64_t shiftAt = INT64_MAX;
  int64_t shift = 0;

  // The frame captured at party time t (a multiple of 10 ms from kStart).
  const std::vector<uint8_t>& Frame(int64_t t) {
    for (; next <= t; next += 10) {
      Samples pcm;
      for (int i = 0; i < kN; ++i) {
        const double n = static_cast<double>((next - kStart) * 16 + i);
        pcm[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * n / 80)));
      }
      const int64_t stamp = next >= shiftAt ? next + shift : next;
      frames[next] = PackFrame(next / 10, stamp, kSingerHash, !silent.contains(next), pcm, coder);
    }
    return frames.at(t);
  }

  // What the frame captured at t decodes to.
  Samples Decoded(int64_t t) {
    Samples out;
    UnpackFrame(Frame(t), out.data());
    return out;
  }

 private:
  std::map<int64_t, std::vector<uint8_t>> frames;
  AdpcmState coder;
  int64_t next = kStart - 1000;  // no scene asks for an earlier frame
};

// A listener's playout with the singer's frames arriving lateMs after capture (unless lost) and
// one pull every 10 ms of party time.
struct Scene {
  Playout playout;
  Singer singer;
  int64_t lateMs = 20;
  std::set<int64_t> lost;
  int64_t now = kStart;
  Samples out{};

  PlayoutPull Step() {
    const int64_t captured = now - lateMs;
    if (!lost.contains(captured)) playout.Push(singer.Frame(captured), now);
    const PlayoutPull r = playout.PullAt(now, out.data());
    now += 10;
    return r;
  }
  void Run(int64_t ms) {
    for (int64_t end = now + ms; now < end;)
      Step();
  }
};

uint32_t Stamp(int64_t t) {
  return static_cast<uint32_t>(t);
}

// The pitch buffer the playout primes from the three frames it last put out: the last period's
// samples of them, and the period.
std::vector<int16_t> PitchBuf(Singer& singer, int64_t lastCaptured) {
  std::array<int16_t, Playout::kHistory> history;
  for (int k = 0; k < 3; ++k) {
    const Samples f = singer.Decoded(lastCaptured - 10 * (2 - k));
    std::copy(f.begin(), f.end(), history.begin() + k * kN);
  }
  const int period = detail::PitchPeriod(history.data());
  return {history.end() - period, history.end()};
}

// The frame's first 40 samples rising against the continuation falling from gain g, the
// continuation read from the pitch buffer from sample `phase` of its repeat.
void ExpectCrossFade(const Samples& out, const Samples& frame, const std::vector<int16_t>& pitch,
                     size_t phase, double g) {
  for (int i = 0; i < kN; ++i) {
    const double rise = (i + 1) / 41.0;
    const double want =
        i < 40 ? frame[i] * rise + pitch[(phase + i) % pitch.size()] * g * (1 - rise) : frame[i];
    ASSERT_NEAR(out[i], want, kHalf) << "sample " << i;
  }
}

TEST(Playout, FreshPlaysSilenceAtNeedSixtyAndKeepsTheFirstDelay) {
  Playout p;
  Samples out;
  EXPECT_EQ(p.NeedMs(), 60);
  EXPECT_EQ(p.WantedMs(), 60);
  for (int i = 0; i < 5; ++i) {
    const PlayoutPull r = p.PullAt(kStart + 10 * i, out.data());
    EXPECT_FALSE(r.sound);
    EXPECT_FALSE(r.hadFrame);
    EXPECT_EQ(r.delay, 60);
  }
  EXPECT_EQ(p.Stats().Filled, 5);
  EXPECT_FALSE(p.HasMeasured());
  EXPECT_EQ(p.LateAvgMs(), Playout::kUnset);

  // The first pull applied 60: a frame that raises the need changes what is wanted, not what
  // plays, until a pull adopts it.
  Singer singer;
  p.Push(singer.Frame(kStart), kStart + 100);
  EXPECT_EQ(p.WantedMs(), 110);
  EXPECT_EQ(p.DelayMs(), 60);
}

TEST(Playout, AFrameIsJudgedByTheDelayLessTheOutputLead) {
  struct Case {
    int64_t late;
    bool dropped;
    int64_t need;
  };
  for (const Case c : {Case{70, true, 130}, Case{60, false, 120}}) {
    SCOPED_TRACE(c.late);
    Playout p;
    Singer singer;
    p.SetOutputLatencyMs(50);
    p.SetPartyDelayAt(100, 0);
    p.Push(singer.Frame(kStart), kStart + c.late);
    EXPECT_EQ(p.NeedMs(), c.need);
    EXPECT_EQ(p.Stats().LateDropped, c.dropped ? 1 : 0);
    Samples out;
    const PlayoutPull r = p.PullAt(kStart + 100, out.data());
    EXPECT_EQ(r.hadFrame, !c.dropped);
    EXPECT_EQ(r.delay, 100);
  }
}

TEST(Playout, AFrameTwiceCountsOneDupAndPlaysOnce) {
  Playout p;
  Singer singer;
  p.SetPartyDelayAt(100, 0);
  p.Push(singer.Frame(kStart), kStart + 20);
  p.Push(singer.Frame(kStart), kStart + 30);
  Samples out;
  EXPECT_TRUE(p.PullAt(kStart + 100, out.data()).hadFrame);
  EXPECT_FALSE(p.PullAt(kStart + 110, out.data()).hadFrame);
  const PlayoutStats st = p.Stats();
  EXPECT_EQ(st.Dup, 1);
  EXPECT_EQ(st.Played, 1);
  EXPECT_EQ(st.LateDropped, 0);
}

// The party voice delay changes while the singer sings: the delay in use waits for a pause or
// for its wait, then the expected stamp moves by whole slots.
TEST(Playout, ADelayChangeWaitsForAPauseOrItsWaitThenResyncs) {
  struct Case {
    const char* name;
    int64_t from, to;
    int silentFrames;  // a pause of the singer 1 s after the change
    int64_t adoptedAfter;
    int64_t resyncs, filled, concealed, smoothed, skipped, inPause;
  };
  const Case cases[] = {
      {"raise while singing", 100, 150, 0, 5000, 5, 5, 5, 5, 0, 0},
      {"raise, two silent slots then voice in the next", 100, 150, 2, 5000, 5, 5, 5, 5, 0, 0},
      {"raise in a pause", 100, 150, 3, 1120, 5, 5, 0, 0, 0, 1},
      {"lowering mid-phrase", 150, 100, 0, 8000, 1, 0, 0, 1, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.playout.SetPartyDelayAt(c.from, 0);
    s.Run(1000);
    const int64_t changedAt = s.now;
    for (int i = 0; i < c.silentFrames; ++i)
      s.singer.silent.insert(changedAt + 1000 + 10 * i);
    s.playout.SetPartyDelayAt(c.to, 0);
    const PlayoutStats before = s.playout.Stats();

    // The pulls from the adopting one on.
    std::vector<std::pair<int64_t, PlayoutPull>> after;
    while (after.size() < 10 && s.now < changedAt + 20000) {
      const int64_t at = s.now;
      const PlayoutPull r = s.Step();
      if (after.empty() && r.delay != c.to) {
        ASSERT_EQ(r.delay, c.from);
        continue;
      }
      after.emplace_back(at, r);
    }
    ASSERT_EQ(after.size(), 10u);
    EXPECT_EQ(after[0].first - changedAt, c.adoptedAfter);

    // A raise fills the slots up to the next frame's own; a lowering plays on at once.
    const size_t waits = c.to > c.from ? static_cast<size_t>(c.to - c.from) / 10 : 0;
    for (size_t k = 0; k < waits; ++k)
      EXPECT_FALSE(after[k].second.hadFrame) << k;
    EXPECT_TRUE(after[waits].second.hadFrame);
    EXPECT_EQ(after[waits].second.stamp, Stamp(after[waits].first - c.to));

    const PlayoutStats st = s.playout.Stats();
    EXPECT_EQ(st.Adopted - before.Adopted, 1);
    EXPECT_EQ(st.AdoptedInPause - before.AdoptedInPause, c.inPause);
    EXPECT_EQ(st.Resyncs - before.Resyncs, c.resyncs);
    EXPECT_EQ(st.Filled - before.Filled, c.filled);
    EXPECT_EQ(st.Concealed - before.Concealed, c.concealed);
    EXPECT_EQ(st.ResyncsSmoothed - before.ResyncsSmoothed, c.smoothed);
    EXPECT_EQ(st.SkippedFrames - before.SkippedFrames, c.skipped);
    EXPECT_EQ(st.LateDropped, 0);
  }
}

TEST(Playout, ASecondAnnouncementKeepsTheWaitOnlyWhenItGoesTheSameWay) {
  struct Case {
    int64_t second;  // announced 3 s after a raise from 100 to 150
    int64_t adoptedAfter;
  };
  for (const Case c : {Case{160, 5000}, Case{90, 3000 + 8000}}) {
    SCOPED_TRACE(c.second);
    Scene s;
    s.playout.SetPartyDelayAt(100, 0);
    s.Run(1000);
    const int64_t changedAt = s.now;
    s.playout.SetPartyDelayAt(150, 0);
    s.Run(3000);
    s.playout.SetPartyDelayAt(c.second, 0);
    while (s.Step().delay != c.second && s.now < changedAt + 20000) {
    }
    EXPECT_EQ(s.now - 10 - changedAt, c.adoptedAfter);
  }
}

TEST(Playout, ADelayAnnouncedFarAheadIsTakenTwoSecondsAfterTheSlot) {
  struct Case {
    int64_t ahead, takenAfter;
  };
  for (const Case c : {Case{5000, 2000}, Case{1000, 1000}}) {
    SCOPED_TRACE(c.ahead);
    Playout p;
    Samples out;
    p.SetPartyDelayAt(100, 0);
    ASSERT_EQ(p.PullAt(kStart, out.data()).delay, 100);
    // Nobody sings, so the change is taken as soon as its party time allows.
    const int64_t slot = kStart + 10;
    p.SetPartyDelayAt(150, slot + c.ahead);
    int64_t at = slot;
    while (p.PullAt(at, out.data()).delay != 150 && at < slot + 10000)
      at += 10;
    EXPECT_EQ(at - slot, c.takenAfter);
  }
}

TEST(Playout, MissingFramesAreConcealedFadingOutThenTheVoiceComesBackSmoothly) {
  struct Case {
    int gaps;
    std::vector<std::pair<double, double>>
        gains;             // each concealed slot's, from its start to its end
    double crossFadeGain;  // 0: the voice fades in from silence
  };
  const Case cases[] = {
      {3, {{1, 1}, {1, 0.8}, {0.8, 0.6}}, 0.6},
      {7, {{1, 1}, {1, 0.8}, {0.8, 0.6}, {0.6, 0.4}, {0.4, 0.2}, {0.2, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gaps);
    Scene s;
    s.playout.SetPartyDelayAt(100, 0);
    s.Run(1000);
    const int64_t firstLost = s.now + 500;
    for (int k = 0; k < c.gaps; ++k)
      s.lost.insert(firstLost + 10 * k);
    s.Run(firstLost + 100 - s.now);
    const std::vector<int16_t> pitch = PitchBuf(s.singer, firstLost - 10);
    const PlayoutStats before = s.playout.Stats();

    for (int k = 0; k < c.gaps; ++k) {
      SCOPED_TRACE(k);
      const PlayoutPull r = s.Step();
      EXPECT_FALSE(r.hadFrame);
      if (k >= static_cast<int>(c.gains.size())) {
        EXPECT_FALSE(r.sound);
        EXPECT_FALSE(r.concealed);
        continue;
      }
      ASSERT_TRUE(r.sound && r.concealed);
      const auto [g0, g1] = c.gains[k];
      for (int i = 0; i < kN; ++i) {
        const double want = pitch[(k * kN + i) % pitch.size()] * (g0 + i * (g1 - g0) / kN);
        ASSERT_NEAR(s.out[i], want, kHalf) << "sample " << i;
      }
    }
    const int64_t back = firstLost + 10 * c.gaps;
    const PlayoutPull r = s.Step();
    ASSERT_TRUE(r.hadFrame && r.sound);
    EXPECT_EQ(r.stamp, Stamp(back));
    ExpectCrossFade(s.out, s.singer.Decoded(back), pitch, c.gaps * kN % pitch.size(),
                    c.crossFadeGain);
    const PlayoutStats st = s.playout.Stats();
    EXPECT_EQ(st.Concealed - before.Concealed, static_cast<int64_t>(c.gains.size()));
    EXPECT_EQ(st.Filled - before.Filled, c.gaps);
    EXPECT_EQ(st.LateDropped + st.SkippedFrames + st.Resyncs, 0);
  }
}

TEST(Playout, StampsMovedOffTheGridAreReLockedAndCrossFaded) {
  for (const int64_t shift : {5, -5}) {
    SCOPED_TRACE(shift);
    Scene s;
    s.playout.SetPartyDelayAt(100, 0);
    s.Run(1000);
    const int64_t reanchored = s.now + 200;
    s.singer.shiftAt = reanchored;
    s.singer.shift = shift;
    s.Run(reanchored + 100 - s.now);
    const std::vector<int16_t> pitch = PitchBuf(s.singer, reanchored - 10);
    const int64_t filledBefore = s.playout.Stats().Filled;

    const PlayoutPull r = s.Step();
    ASSERT_TRUE(r.hadFrame && r.sound);
    EXPECT_EQ(r.stamp, Stamp(reanchored + shift));
    ExpectCrossFade(s.out, s.singer.Decoded(reanchored), pitch, 0, 1);
    for (int k = 0; k < 50; ++k)
      EXPECT_EQ(s.Step().stamp, Stamp(reanchored + shift + 10 * (k + 1)));
    const PlayoutStats st = s.playout.Stats();
    EXPECT_EQ(st.Relocked, 1);
    EXPECT_EQ(st.Filled, filledBefore);
    EXPECT_EQ(st.SkippedFrames + st.LateDropped + st.Resyncs, 0);
  }
}

// Frames arriving every 10 ms, each a set time after its stamp, with the once-a-second tick the
// listener gives; silence frames, since only their times count here.
struct Arrivals {
  Playout playout;
  AdpcmState coder;
  int64_t now = kStart;
  int64_t seq = 0;

  void Arrive(int64_t ms, int64_t late) {
    for (int64_t end = now + ms; now < end; now += 10) {
      playout.Push(PackFrame(seq++, now - late, kSingerHash, false, {}, coder), now);
      if ((now - kStart) % 1000 == 0) playout.Tick(now);
    }
  }
};

TEST(Playout, ShortBurstsOfLatenessAreTakenAsALossUnlessTheyLastOrRepeat) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> phases;  // ms of arrivals, their lateness
    int64_t bursts, burstBlocks, need;
  };
  const Case cases[] = {
      {"1.5 s after 12 calm blocks", {{6000, 0}, {1500, 120}, {2000, 0}}, 1, 3, 30},
      {"1.5 s after 6 blocks: nothing to compare it with",
       {{3000, 0}, {1500, 120}, {2000, 0}},
       0,
       0,
       135},
      {"lasting 3 s", {{6000, 0}, {3000, 120}, {2000, 0}}, 0, 0, 135},
      {"1.5 s, 10 s after a real one",
       {{6000, 0}, {3000, 120}, {10000, 0}, {1500, 300}, {2000, 0}},
       0,
       0,
       160},
      {"1.5 s, 25 s after a real one",
       {{6000, 0}, {3000, 120}, {25000, 0}, {1500, 300}, {2000, 0}},
       1,
       3,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals a;
    for (const auto& [ms, late] : c.phases)
      a.Arrive(ms, late);
    const PlayoutStats st = a.playout.Stats();
    EXPECT_EQ(st.Bursts, c.bursts);
    EXPECT_EQ(st.BurstBlocks, c.burstBlocks);
    EXPECT_EQ(a.playout.NeedMs(), c.need);
  }
}

TEST(Playout, ThreeSpacedLateEventsRaiseTheNeedToTheRecentWorst) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> spikes;  // ms into a 5 s bucket, lateness
    int64_t need;
  };
  const Case cases[] = {
      {"the worst of 5 to 10 s ago, events 2 s apart", {{1000, 130}, {3000, 60}, {7000, 60}}, 140},
      {"no more than the late cap", {{1000, 300}, {4000, 60}, {7000, 60}}, 160},
      {"events under 2 s apart count once", {{1000, 130}, {2000, 60}, {3000, 60}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals a;
    a.Arrive(50000, 0);  // enough blocks that one late block weighs under 5 %
    const int64_t bucket = a.now;
    for (const auto& [at, late] : c.spikes) {
      EXPECT_EQ(a.playout.NeedMs(), 30);
      a.Arrive(bucket + at - a.now, 0);
      a.Arrive(10, late);
    }
    EXPECT_EQ(a.playout.NeedMs(), c.need);
  }
}

TEST(Playout, PitchPeriodOfTheHistory) {
  struct Case {
    double hz, amplitude;
    int period;
  };
  // A later lag must beat the best by more than 0.02, so 200 Hz stops one lag short of 80.
  for (const Case c : {Case{200, 8000, 79}, Case{150, 8000, 106}, Case{200, 2, 160}}) {
    SCOPED_TRACE(c.hz);
    std::array<int16_t, Playout::kHistory> history;
    for (int i = 0; i < Playout::kHistory; ++i)
      history[i] = static_cast<int16_t>(
          std::lround(c.amplitude * std::sin(2 * std::numbers::pi * c.hz * i / 16000)));
    EXPECT_EQ(detail::PitchPeriod(history.data()), c.period);
  }
}

TEST(Playout, FadeInRisesOverFortySamplesRoundingHalfUp) {
  Samples out;
  out.fill(-5);
  detail::FadeIn(out.data());
  for (const auto& [i, want] : {std::pair{0, 0}, {20, -3}, {39, -5}, {40, -5}, {159, -5}})
    EXPECT_EQ(out[i], want) << i;
}

TEST(Playout, ANewSingerClearsTheSlotsButKeepsTheNeedAndResetForgetsIt) {
  Scene s;
  s.lateMs = 80;
  s.Run(6000);
  const int64_t need = s.playout.NeedMs();
  ASSERT_GT(need, 60);
  const int64_t played = s.playout.Stats().Played;

  // Another singer's first frame, 40 ms late: the first singer's frames waiting in the slots go.
  AdpcmState coder;
  s.playout.Push(PackFrame(1, s.now - 40, kSingerHash + 1, false, {}, coder), s.now);
  EXPECT_EQ(s.playout.NeedMs(), need);
  EXPECT_EQ(s.playout.LateAvgMs(), 40);
  EXPECT_FALSE(s.playout.PullAt(s.now, s.out.data()).hadFrame);

  s.playout.Reset();
  EXPECT_EQ(s.playout.NeedMs(), 60);
  EXPECT_FALSE(s.playout.HasMeasured());
  EXPECT_EQ(s.playout.LateMaxMs(), Playout::kUnset);
  EXPECT_EQ(s.playout.Stats().Played, played);
}

TEST(Playout, PushAndPullAllocateNothing) {
  // This binary counts allocations through another file's operator new; make sure it does.
  const long probe = palimbrosa::testing::AllocationCount();
  ::operator delete(::operator new(1));
  ASSERT_EQ(palimbrosa::testing::AllocationCount(), probe + 1);

  Scene s;
  s.playout.SetPartyDelayAt(400, 0);
  s.singer.Frame(kStart + 5000);  // every frame coded before counting
  for (int k = 0; k < 10; ++k)
    s.lost.insert(kStart + 2000 + 20 * k);
  s.Run(1000);
  const long before = palimbrosa::testing::AllocationCount();
  for (int k = 0; k < 300; ++k) {
    s.Step();
    if (k % 100 == 0) s.playout.Tick(s.now);
  }
  EXPECT_EQ(palimbrosa::testing::AllocationCount(), before);
  EXPECT_GT(s.playout.Stats().Concealed, 0);
}

}  // namespace playout_test
}  // namespace palimbrosa::voice
