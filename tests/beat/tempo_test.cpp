// The tempo analysis on the ring, the follower's rules, the beat phase and what is published.
#include <gtest/gtest.h>

#include <cmath>

#include "beat/beat.h"
#include "peek.h"

namespace palimbrosa::beat {
namespace tempo_test {

using P = TrackerPeek;

TEST(Tempo, LagRangeTablesAndPrior) {
  for (int rate : {44100, 48000}) {
    Tracker t(rate);
    const detail::TempoState& s = P::Tempo(t);
    EXPECT_EQ(s.lagMin, 33);
    EXPECT_EQ(s.lagMax, 86);
    EXPECT_EQ(s.firstFrames, 300);
    EXPECT_EQ(s.ac.size(), 175u);
    EXPECT_EQ(s.prior.size(), 88u);
    EXPECT_EQ(s.prior[0], 0);
    EXPECT_DOUBLE_EQ(s.prior[50], 1.0);
    EXPECT_NEAR(s.prior[33], 0.84, 0.01);
    EXPECT_NEAR(s.prior[86], 0.74, 0.01);
  }
}

// A strength of 1 every period frames over sound at -20 dBFS.
auto pulses(int period) {
  return [period](int i) { return std::pair<double, double>{i % period == 0 ? 1.0 : 0.0, 0.01}; };
}

TEST(Tempo, NothingIsAnalysedBeforeThreeSecondsOfFrames) {
  for (int frames : {299, 300}) {
    Tracker t(44100);
    P::AnalyseRing(t, frames, pulses(50));
    const detail::TempoState& s = P::Tempo(t);
    EXPECT_EQ(s.pendingN, frames == 300 ? 1 : 0) << frames;
    EXPECT_EQ(s.count, frames == 300 ? 300 : 0) << frames;
    EXPECT_FALSE(P::Est(t).OK);
    EXPECT_EQ(P::Est(t).PeriodMs, 0);
  }
}

TEST(Tempo, ThreeAgreeingAnalysesHoldTheTempo) {
  Tracker t(44100);
  for (int i = 0; i < 3; i++) {
    P::AnalyseRing(t, i == 0 ? 400 : 25, [](int i) {
      return std::pair<double, double>{i % 50 == 0 ? 1.0 : 0.0, 0.01};
    });
  }
  const detail::TempoState& s = P::Tempo(t);
  ASSERT_TRUE(s.have);
  EXPECT_NEAR(s.period, 50, 0.5);
  EXPECT_TRUE(s.phaseSet);
  EXPECT_NEAR(P::Est(t).BPM, 120, 1);
}

TEST(Tempo, ShortPauseStaysCountedLongOneIsMaskedAndBlanksTheNextThreeFrames) {
  struct Case {
    int pause;
    bool masked;
  };
  for (const Case& c : {Case{50, false}, Case{100, true}}) {
    Tracker t(44100);
    const int from = 400, to = from + c.pause;
    // A loud attack on the first frame after the pause.
    P::AnalyseRing(t, 800, [&](int i) {
      if (i >= from && i < to) return std::pair<double, double>{0.0, 0.0};
      if (i == to) return std::pair<double, double>{100.0, 0.01};
      return std::pair<double, double>{i % 50 == 0 ? 1.0 : 0.0, 0.01};
    });
    const detail::TempoState& s = P::Tempo(t);
    EXPECT_EQ(s.masked, c.masked) << c.pause;
    EXPECT_EQ(s.counted[from], c.masked ? 0 : 1) << c.pause;
    EXPECT_EQ(s.counted[to], 1) << c.pause;
    EXPECT_EQ(s.x[from], 0) << c.pause;  // silent frames never correlate
    if (c.masked)
      EXPECT_LT(s.x[to], 1) << c.pause;
    else
      EXPECT_GT(s.x[to], 30) << c.pause;
  }
}

TEST(Tempo, QuietFullRingDropsTheTempoAQuietShorterOneNever) {
  for (int frames : {800, 790}) {
    Tracker t(44100);
    detail::TempoState& s = P::Tempo(t);
    s.have = s.phaseSet = s.ok = true;
    s.period = 50;
    s.conf = 0.8;
    P::AnalyseRing(t, frames, [](int) { return std::pair<double, double>{0.0, 1e-7}; });
    EXPECT_EQ(s.have, frames != 800) << frames;
    EXPECT_FALSE(P::Est(t).OK) << frames;  // too quiet either way
    EXPECT_NEAR(P::Est(t).LevelDb, -70, 1e-3) << frames;
  }
}

TEST(Follow, FirstTempoFromThreeCandidatesInOneOctave) {
  struct Case {
    double a, b, c, period;
  };
  const Case cases[] = {
      {50, 51, 50, 50 + 1.0 / 3}, {50, 100, 50, 50}, {100, 50, 100, 100}, {50, 25, 50, 50}};
  for (const Case& k : cases) {
    Tracker t(44100);
    detail::TempoState& s = P::Tempo(t);
    for (double l : {k.a, k.b, k.c})
      s.Follow(l, 1, 0.5);
    ASSERT_TRUE(s.have) << k.a << " " << k.b << " " << k.c;
    EXPECT_NEAR(s.period, k.period, 1e-9) << k.a << " " << k.b << " " << k.c;
    EXPECT_EQ(s.conf, 0.5);
  }
  Tracker t(44100);
  detail::TempoState& s = P::Tempo(t);
  s.Follow(50, 1, 0.5);
  s.Follow(50, 1, 0.29);  // a weak candidate starts the count over
  s.Follow(50, 1, 0.5);
  EXPECT_FALSE(s.have);
  EXPECT_EQ(s.pendingN, 1);
}

// A held period of 50 with an empty correlation, so any score beats the held one.
detail::TempoState& held(Tracker& t) {
  detail::TempoState& s = P::Tempo(t);
  s.have = s.phaseSet = true;
  s.period = 50;
  s.beatAt = 10;
  return s;
}

TEST(Follow, OctaveSwitchAtTheEighthAnalysis) {
  Tracker t(44100);
  detail::TempoState& s = held(t);
  for (int i = 1; i <= 7; i++) {
    s.Follow(25, 1, 0.5);
    EXPECT_EQ(s.period, 50) << i;
    EXPECT_EQ(s.octN, i);
  }
  s.Follow(25, 1, 0.5);
  EXPECT_EQ(s.period, 25);
  EXPECT_EQ(s.octN, 0);
  EXPECT_TRUE(s.phaseSet);  // an octave keeps the beat
  s.Follow(50, 1, 0.5);     // now the double of the held tempo
  EXPECT_EQ(s.octN, 1);
  s.Follow(50, 1, 0.2);  // weak: the run starts over
  EXPECT_EQ(s.octN, 0);
}

TEST(Follow, ChallengerReplacesTheTempoAfterThreeAnalyses) {
  Tracker t(44100);
  detail::TempoState& s = held(t);
  s.Follow(60, 1, 0.5);
  s.Follow(61, 1, 0.5);
  EXPECT_EQ(s.period, 50);
  EXPECT_TRUE(s.phaseSet);
  s.Follow(59, 1, 0.5);
  EXPECT_DOUBLE_EQ(s.period, 60);
  EXPECT_FALSE(s.phaseSet);
  EXPECT_EQ(s.chalN, 0);

  Tracker u(44100);
  detail::TempoState& v = held(u);
  v.Follow(60, 1, 0.5);
  v.Follow(51, 1, 0.5);  // the held tempo again: the challenger is forgotten
  v.Follow(60, 1, 0.5);
  v.Follow(60, 1, 0.5);
  EXPECT_NEAR(v.period, 50.25, 1e-9);
  EXPECT_EQ(v.chalN, 2);
}

// Beats every 50 frames through an 800-frame window, the first at frame first.
void beatsFrom(detail::TempoState& s, int first) {
  s.count = 800;
  std::fill(s.x.begin(), s.x.end(), 0.0);
  for (int f = first % 50; f < 800; f += 50)
    s.x[f] = 1;
}

TEST(Phase, SmallErrorPullsTheGridLargeOnesNeedThreeAgreeing) {
  Tracker t(44100);
  detail::TempoState& s = held(t);
  s.ac[50] = 1;  // no half-beat pulse: a beat is the unit of steadiness
  s.beatAt = 700;
  beatsFrom(s, 710);  // 0.2 P after the expected beat
  s.Phase(799);
  EXPECT_DOUBLE_EQ(s.beatAt, 753.5);  // 0.07 P after the expected beat at 750
  EXPECT_EQ(s.steady, 1);

  s.beatAt = 700;
  beatsFrom(s, 720);  // 0.4 P away
  s.Phase(799);
  EXPECT_DOUBLE_EQ(s.beatAt, 750);
  s.Phase(799);
  EXPECT_DOUBLE_EQ(s.beatAt, 750);
  EXPECT_EQ(s.jumpN, 2);
  s.Phase(799);
  EXPECT_DOUBLE_EQ(s.beatAt, 770);
  EXPECT_EQ(s.jumpN, 0);

  s.phaseSet = false;
  beatsFrom(s, 733);
  s.Phase(799);
  EXPECT_TRUE(s.phaseSet);
  EXPECT_DOUBLE_EQ(s.beatAt, 783);
}

TEST(Publish, OkNeedsConfidence035AndSurvivesTo02) {
  struct Case {
    bool was;
    double conf;
    int steady, lost;
    bool silent, ok;
  };
  const Case cases[] = {
      {false, 0.34, 2, 0, false, false}, {false, 0.35, 2, 0, false, true},
      {false, 0.9, 1, 0, false, false},  {true, 0.2, 0, 1, false, true},
      {true, 0.19, 5, 0, false, false},  {true, 0.9, 0, 2, false, false},
      {true, 0.9, 5, 0, true, false},
  };
  for (const Case& c : cases) {
    Tracker t(44100);
    detail::TempoState& s = held(t);
    s.ok = c.was;
    s.conf = c.conf;
    s.steady = c.steady;
    s.lost = c.lost;
    P::Publish(t, c.silent);
    EXPECT_EQ(P::Est(t).OK, c.ok) << c.was << " " << c.conf << " " << c.steady << " " << c.lost;
    EXPECT_DOUBLE_EQ(P::Est(t).PeriodMs, 500);
    EXPECT_DOUBLE_EQ(P::Est(t).BPM, 120);
  }
}

}  // namespace tempo_test
}  // namespace palimbrosa::beat
