// The level stage, its ceilings and the room's memory of them, as one table of cases; and the
// stage with a full notch bank allocating nothing over many frames (every allocation of this test
// binary is counted).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "../counting_new.h"
#include "voice/ceiling.h"
#include "voice/level.h"
#include "voice/notch.h"

namespace palimbrosa::voice {
namespace level_test {

constexpr int kFrame = 160;

// A 10 ms frame whose RMS is exactly rms: +rms, -rms, ...
std::vector<int16_t> buzz(int rms) {
  std::vector<int16_t> f(kFrame);
  for (int i = 0; i < kFrame; ++i)
    f[i] = static_cast<int16_t>(i % 2 ? -rms : rms);
  return f;
}

// The stage after frames open-gate frames of RMS rms, 10 ms apart from time 0.
Level after(Level level, int rms, int frames) {
  for (int i = 0; i < frames; ++i) {
    std::vector<int16_t> f = buzz(rms);
    level.Process(f.data(), kFrame, 10 * i);
  }
  return level;
}

Level trimmedTo(double db) {
  Level l;
  l.SetTrim(db);
  return l;
}

Level ceiledAt(double x, double trimDb = 0) {
  Level l = trimmedTo(trimDb);
  l.SetCeiling(x);
  return l;
}

Level frozen() {
  Level l;
  l.SetFrozen(true);
  return l;
}

// One sample through Apply at the gain a fresh stage gets under the ceiling.
double applied(double ceiling, int16_t sample) {
  Level l = ceiledAt(ceiling);
  l.Apply(&sample, 1);
  return sample;
}

// The gain after two frames 5 s apart.
double gainOverAGap() {
  Level l;
  std::vector<int16_t> f = buzz(1300), g = f;
  l.Process(f.data(), kFrame, 1000);
  l.Process(g.data(), kFrame, 6000);
  return l.Gain();
}

// The smoothed level after a frame of RMS 1000 and one of 2000.
double smoothedLevel() {
  Level l = after(Level{}, 1000, 1);
  std::vector<int16_t> f = buzz(2000);
  l.Process(f.data(), kFrame, 10);
  return l.LevelRms();
}

// Gain, level, ceiling and target summed after a trimmed, ceiled, moved stage is reset.
double resetSum() {
  Level l = after(ceiledAt(0.3, -12), 1300, 3);
  l.Reset();
  return l.Gain() + l.LevelRms() + l.Ceiling() + l.Target();
}

// Limited and far under as the digits 1 and 0 of one number, after a frame wanting gain x
// (RMS 5200 / x) under a ceiling of 1.
double flagsWanting(int x) {
  Level l = after(ceiledAt(1), 5200 / x, 1);
  return 10.0 * l.Limited() + l.FarUnder();
}

float meter(int rms, bool voiced, float previous) {
  std::vector<int16_t> f = buzz(rms);
  return screenLevel(f.data(), kFrame, voiced, previous);
}

// A chain's ceilings as a sender builds them: from what the room remembered, the proof flag and
// the lift of the turn, then the start ceiling the karaoke side gives.
struct Chain {
  CeilingState c;
  Level level;
  Chain(double rememberedDb, bool proven, double liftDb, double startDb) {
    StartCeilings(c, level, rememberedDb);
    SetRoomProven(c, level, proven);
    SetLiftDb(c, level, liftDb);
    SetStartDb(c, level, startDb);
  }
};

double inForceDb(double rememberedDb, bool proven, double liftDb, double startDb) {
  return Chain(rememberedDb, proven, liftDb, startDb).c.inForceDb;
}

double trimmed(int db) {
  Chain ch(0, false, 0, 0);
  SetTrimDb(ch.c, ch.level, db);
  return ch.c.trimDb;
}

double trimmedTarget(int db) {
  Chain ch(0, false, 0, 0);
  SetTrimDb(ch.c, ch.level, db);
  return ch.level.Target();
}

// LouderBlocked and ProvenRoom as the digits 1 and 0 of one number, while the level stage is
// limited.
double blockedWhileLimited(bool proven) {
  Chain ch(0, proven, 0, 0);
  ch.c.levelLimitedNow = true;
  return 10.0 * LouderBlocked(ch.c) + ProvenRoom(ch.c);
}

// The guard proves a howl and lowers the level stage's ceiling to 0.5; the chain notes the
// guard's count twice. The first note's news, the second's, the ceiling taught, the one in force
// after a lift of 6 dB is then asked for, and whether the room now counts as proven.
struct Proof {
  bool news1, news2;
  double taughtDb, inForceDb;
  bool proven;
};
Proof proveAtHalf() {
  Chain ch(0, false, 0, 0);
  ch.level.SetCeiling(0.5);
  Proof p;
  p.news1 = NoteProofs(ch.c, ch.level, 1);
  p.news2 = NoteProofs(ch.c, ch.level, 1);
  SetLiftDb(ch.c, ch.level, 6);
  p.taughtDb = ch.c.ceilingDb;
  p.inForceDb = ch.c.inForceDb;
  p.proven = ProvenRoom(ch.c);
  return p;
}

template <class... Db>
double learnedDb(Db... dbs) {
  CeilingMemory m;
  (m.Learn(dbs), ...);
  return m.Db();
}

template <class... Db>
double liftKept(Db... dbs) {
  CeilingMemory m;
  (m.SetLiftDb(dbs), ...);
  return m.LiftDb();
}

// Db + 10 x Proven + LiftDb + 100 x Turn after a taught, proven, lifted turn and two new singers.
double afterTwoNewSingers() {
  CeilingMemory m;
  m.Learn(-4);
  m.NoteProven();
  m.SetLiftDb(3);
  m.SingerChanged();
  m.SingerChanged();
  return m.Db() + 10 * m.Proven() + m.LiftDb() + 100 * double(m.Turn());
}

TEST(LevelStage, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    std::function<double()> got;
    double want;
    double tolerance;
  };
  const Row rows[] = {
      // The soft limiter.
      {"Limit(21999.6)", [] { return Limit(21999.6); }, 22000, 0},
      {"Limit(-2.5): halves up", [] { return Limit(-2.5); }, -2, 0},
      {"Limit(100000): the largest magnitude", [] { return Limit(100000); }, 32000, 0},
      {"Limit(-100000): the sign kept", [] { return Limit(-100000); }, -32000, 0},
      {"Limit(30000): bent at the knee", [] { return Limit(30000); }, 28640, 0},
      {"Apply at gain 1: 30000 bent", [] { return applied(1, 30000); }, 28640, 0},
      {"Apply at gain 0.5: -3 gives -1.5, halves up", [] { return applied(0.5, -3); }, -1, 0},
      {"Apply at gain 0.5: 30000 gives 15000", [] { return applied(0.5, 30000); }, 15000, 0},

      // Trims.
      {"trim +6: target", [] { return trimmedTo(6).Target(); }, 10375.36, 0.01},
      {"trim +6: minimum gain", [] { return trimmedTo(6).MinGain(); }, 0.5, 0},
      {"trim -12: target", [] { return trimmedTo(-12).Target(); }, 1306.18, 0.01},
      {"trim -12: minimum gain", [] { return trimmedTo(-12).MinGain(); }, 0.12559, 1e-5},
      {"trim -12: also the lowest ceiling", [] { return ceiledAt(0.01, -12).Ceiling(); }, 0.12559,
       1e-5},
      {"trim 0: the lowest ceiling is 0.25", [] { return ceiledAt(0.01).Ceiling(); }, 0.25, 0},
      {"trim +9 counts as +6", [] { return trimmedTo(9).Target(); }, 10375.36, 0.01},
      {"trim NaN counts as 0", [=] { return trimmedTo(nan).Target(); }, 5200, 0},
      {"SetTrimDb(-4) -> -3", [] { return trimmed(-4); }, -3, 0},
      {"SetTrimDb(-5) -> -6", [] { return trimmed(-5); }, -6, 0},
      {"SetTrimDb(5) -> 6", [] { return trimmed(5); }, 6, 0},
      {"SetTrimDb(-40) -> -12", [] { return trimmed(-40); }, -12, 0},
      {"SetTrimDb moves the level stage's target", [] { return trimmedTarget(-12); }, 1306.18,
       0.01},

      // Ceilings.
      {"no proof, start -3, lift 6: +3 dB in force", [] { return inForceDb(0, false, 6, -3); }, 3,
       1e-9},
      {"... the level stage's ceiling", [] { return Chain(0, false, 6, -3).level.Ceiling(); },
       1.41254, 1e-5},
      {"a proof earlier in the turn: the lift ignored", [] { return inForceDb(0, true, 6, -3); }, 0,
       1e-9},
      {"a room remembered at -5 dB counts as proven: the lift ignored",
       [] { return inForceDb(-5, false, 6, -3); }, -5, 1e-9},
      {"a room remembered at -30 dB starts at -20",
       [] { return Chain(-30, false, 0, 0).c.ceilingDb; }, -20, 0},
      {"a room remembered at -0.005 dB is not proven: start and lift rule",
       [] { return inForceDb(-0.005, false, 6, -3); }, 3, 1e-9},
      {"... but the gain starts under the remembered ceiling",
       [] { return Chain(-0.005, false, 6, -3).level.Gain(); }, 0.999424, 1e-6},
      {"a start of -9 is held at -6, a lift of NaN is none",
       [=] { return inForceDb(0, false, nan, -9); }, -6, 1e-9},
      {"a negative lift is none", [] { return inForceDb(0, false, -4, -3); }, -3, 1e-9},
      {"a start of NaN counts as 0", [=] { return inForceDb(0, false, 2, nan); }, 2, 1e-9},
      {"the guard's proof is news once", [] { return double(proveAtHalf().news1); }, 1, 0},
      {"... and not twice", [] { return double(proveAtHalf().news2); }, 0, 0},
      {"... the ceiling it lowered is taught", [] { return proveAtHalf().taughtDb; }, -6.0206,
       1e-4},
      {"... and in force, a lift then ignored", [] { return proveAtHalf().inForceDb; }, -6.0206,
       1e-4},
      {"... the room counts as proven", [] { return double(proveAtHalf().proven); }, 1, 0},
      {"unproven and limited: louder is not blocked", [] { return blockedWhileLimited(false); }, 0,
       0},
      {"proven and limited: louder is blocked", [] { return blockedWhileLimited(true); }, 11, 0},
      {"SetCeiling below the gain lowers the gain in the same call",
       [] { return ceiledAt(0.5).Gain(); }, 0.5, 0},
      {"SetCeiling above 31.6 takes 31.6", [] { return ceiledAt(100).Ceiling(); }, 31.6, 0},
      {"SetCeiling(NaN) takes the lowest", [=] { return ceiledAt(nan).Ceiling(); }, 0.25, 0},

      // The gain law, on frames of a steady RMS (the target 5200).
      {"a quiet voice (x4 wanted) rises 12 dB a second: 6 dB in 50 frames",
       [] { return after(Level{}, 1300, 50).Gain(); }, std::pow(10.0, 0.3), 1e-9},
      {"... and stops at the gain it wants", [] { return after(Level{}, 1300, 150).Gain(); }, 4, 0},
      {"... never above the ceiling", [] { return after(ceiledAt(2), 1300, 150).Gain(); }, 2, 0},
      {"a loud voice falls 60 dB a second: 3 dB in 5 frames",
       [] { return after(Level{}, 20800, 5).Gain(); }, std::pow(10.0, -0.15), 1e-9},
      {"... and stops at the minimum gain", [] { return after(Level{}, 20800, 20).Gain(); }, 0.5,
       0},
      {"frozen, the gain stays", [] { return after(frozen(), 1300, 50).Gain(); }, 1, 0},
      {"frames at an RMS of 1 leave the gain", [] { return after(Level{}, 1, 50).Gain(); }, 1, 0},
      {"a 5 s gap counts as 100 ms", [] { return gainOverAGap(); }, std::pow(10.0, 0.066), 1e-9},
      {"x4 wanted under a ceiling of 1: limited and far under", [] { return flagsWanting(4); }, 11,
       0},
      {"x2 wanted under a ceiling of 1: limited, not far under", [] { return flagsWanting(2); }, 10,
       0},
      {"the smoothed level follows a tenth of the change", [] { return smoothedLevel(); }, 1100,
       1e-9},
      {"Reset: gain 1, no level, top ceiling; the trim stays", [] { return resetSum(); },
       1 - 1 + 31.6 + 1306.18, 0.01},

      // The screen meter.
      {"meter, no voice: a fifth down", [] { return meter(7800, false, 0.5f); }, 0.4, 1e-6},
      {"meter, voice at half the full RMS", [] { return meter(3900, true, 0.5f); }, 0.5, 1e-6},
      {"meter, voice over the full RMS counts as full", [] { return meter(15600, true, 0); }, 0.4,
       1e-6},

      // What the room taught, across the senders of a turn.
      {"Learn(-4) then Learn(-2): -4", [] { return learnedDb(-4.0, -2.0); }, -4, 0},
      {"Learn(+3) on a fresh memory: 0", [] { return learnedDb(3.0); }, 0, 0},
      {"Learn(NaN) teaches nothing", [=] { return learnedDb(-4.0, nan); }, -4, 0},
      {"a new singer forgets the ceiling, the proof and the lift, and counts the turn",
       [] { return afterTwoNewSingers(); }, 200, 0},
      {"a lift of 9: 6", [] { return liftKept(9.0); }, 6, 0},
      {"a lift of -2: none", [] { return liftKept(-2.0); }, 0, 0},
      {"a lift of NaN: none", [=] { return liftKept(3.0, nan); }, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_NEAR(r.got(), r.want, r.tolerance) << r.what;
}

TEST(LevelStage, NoAllocationOverManyFrames) {
  constexpr int kFrames = 2000;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-9000, 9000);
  std::vector<int16_t> voice(kFrames * kFrame);
  for (int16_t& s : voice)
    s = static_cast<int16_t>(noise(rng));
  Level level;
  NotchBank cuts;
  for (int i = 0; i < NotchBank::kSlots; ++i)
    ASSERT_EQ(cuts.Add(400 + 800 * i, -12, 16), i);
  const long before = palimbrosa::testing::AllocationCount();
  for (int i = 0; i < kFrames; ++i) {
    int16_t* f = voice.data() + i * kFrame;
    level.Process(f, kFrame, 10 * i);
    cuts.Apply(f, kFrame);
    if (i == kFrames / 2) cuts.Release(3);
  }
  const long after = palimbrosa::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_FALSE(cuts.IsUsed(3));
}

}  // namespace level_test
}  // namespace palimbrosa::voice
