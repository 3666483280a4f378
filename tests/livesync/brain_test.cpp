// The sync brain: its worked first offer, spikes and re-locks, learning, the stored form, and
// long random sequences of offers against the numpy re-computation, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "livesync/brain.h"
#include "numpy_cases.h"

namespace palimbrosa::livesync {
namespace brain_test {

// Checks the brain that turns timed lateness readings into corrections. Offer takes a device's id,
// a time, a reading and its evidence, updates that device's track and returns a verdict. The
// evidence picks one of five bands, whose good and bad weights give the trust; the next reading
// then grades the last correction and changes those weights for all devices. Because tracks and
// weights carry over from call to call, the order of offers matters. The last test replays whole
// sequences against recorded results.
const ReadingEvidence kPerfect{1, 0.25, 0, 1};

TEST(Brain, FirstOfferWithPerfectEvidence) {
  SyncBrain brain = NewSyncBrain();
  EXPECT_EQ(SyncBrain::BandOf(SyncBrain::Quality(kPerfect)), 4);
  const BrainVerdict v = brain.Offer("phone", 1000, 100, kPerfect);
  EXPECT_EQ(v.Move, -60);
  EXPECT_EQ(v.Kind, 1);
  EXPECT_FALSE(v.Spike);
  EXPECT_EQ(v.EstMs, 92);
  // Band 4 starts with weights 3.6 good and 0.4 bad, and 3.6 / 4.0 is 0.9.
  EXPECT_DOUBLE_EQ(v.Trust, 0.9);
  // Agrees with 3600 / (3600 + P): with P at 6958.8 that is 3600 / 10558.8, or 0.341.
  EXPECT_NEAR(v.Sure, 0.341, 0.0005);
  // The sign is turned round for the reader: a move of -60 is shown as a correction of +60.
  EXPECT_EQ(v.Line, "correction +60 ms (trust 90%, sure 34%; read 100 late)");
  const Track* t = brain.TrackOf("phone");
  ASSERT_NE(t, nullptr);
  EXPECT_NEAR(t->P, 6958.8, 0.05);
  EXPECT_DOUBLE_EQ(t->Jitter, 70);
  // The track is shifted as soon as the move is decided, before anyone reports it as sent. Applied
  // later settles the difference.
  EXPECT_NEAR(t->X, 32.18, 0.005);  // 92.27 less the move's 60.09
  EXPECT_NEAR(t->PendingMove, -60.09, 0.005);
  EXPECT_EQ(t->PendingBand, 4);
}

TEST(Brain, FirstOfferWaitsWithoutTrustOrCertainty) {
  SyncBrain distrusting = NewSyncBrain();
  distrusting.good[4] = 1;
  distrusting.bad[4] = 1;  // trust 0.5: one reading is not enough
  const BrainVerdict v = distrusting.Offer("phone", 1000, 100, kPerfect);
  EXPECT_EQ(v.Kind, 0);
  EXPECT_EQ(v.Move, 0);
  // Lower trust also widens the uncertainty, to 142 ms against 83 ms for the same reading at trust
  // 0.9.
  EXPECT_EQ(v.Line, "listening (±142 ms; read 100 late)");

  SyncBrain unsure = NewSyncBrain();
  unsure.ActConfMin = 0.35;  // above the 0.341 the first reading gives
  // The 83 is the square root of P, about 6958.8 after this reading.
  EXPECT_EQ(unsure.Offer("phone", 1000, 100, kPerfect).Line, "listening (±83 ms; read 100 late)");
}

// A track that has accepted two readings near 0 at times 1000 and 2000.
SyncBrain Settled() {
  SyncBrain brain = NewSyncBrain();
  brain.PersonSet("p", 1000);
  brain.Offer("p", 2000, 2, kPerfect);
  return brain;
}

TEST(Brain, SpikesLeaveTheEstimateAndFourAgreeingOnesReLock) {
  SyncBrain brain = Settled();
  // A copy, not the pointer, since the offers below change the track itself.
  const Track before = *brain.TrackOf("p");
  const BrainVerdict spike = brain.Offer("p", 3000, 300, kPerfect);
  EXPECT_TRUE(spike.Spike);
  EXPECT_EQ(spike.Kind, 3);
  EXPECT_EQ(spike.Move, 0);
  EXPECT_EQ(before.Jitter, 45.5);
  // The jitter of 45.5 is printed without its fraction.
  EXPECT_EQ(spike.Line, "spike (300 ms, jitter 45)");
  const Track* t = brain.TrackOf("p");
  EXPECT_EQ(t->X, before.X);
  EXPECT_DOUBLE_EQ(t->P, before.P + 25);  // one second later: only the time's growth
  EXPECT_EQ(t->Rejected, 1);

  brain.Offer("p", 4000, 380, kPerfect);
  brain.Offer("p", 5000, 250, kPerfect);
  // The four rejected readings 300, 380, 250 and 320 span 130 ms, close enough to count as
  // agreeing. The new estimate is the middle of the extremes, (250 + 380) / 2 = 315, not their
  // mean of 312.5.
  const BrainVerdict relock = brain.Offer("p", 6000, 320, kPerfect);
  EXPECT_FALSE(relock.Spike);
  EXPECT_EQ(relock.Line.rfind("re-locked · ", 0), 0u) << relock.Line;
  t = brain.TrackOf("p");
  EXPECT_EQ(t->RejRun, 0);
  EXPECT_EQ(t->Accepted, 2);
  // On the midpoint 315, then moved by the correction the re-locked track asks for.
  EXPECT_DOUBLE_EQ(t->X - t->PendingMove, 315);
}

TEST(Brain, SpikesTooFarApartOrTooWideDoNotReLock) {
  SyncBrain wide = Settled();
  // The readings alternate between 400 and 200, and a span of 200 ms is too wide to re-lock.
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(wide.Offer("p", 3000 + 1000 * i, i % 2 ? 200 : 400, kPerfect).Spike);
  SyncBrain slow = Settled();
  slow.Offer("p", 3000, 300, kPerfect);
  slow.Offer("p", 4000, 300, kPerfect);
  slow.Offer("p", 5000, 300, kPerfect);
  EXPECT_TRUE(slow.Offer("p", 5000 + 60001, 300, kPerfect).Spike);  // the run restarted
}

TEST(Brain, LearningScalesDownPastSixty) {
  SyncBrain brain = NewSyncBrain();
  brain.good[0] = 30;
  brain.bad[0] = 29.8;
  // The sum 31 + 29.8 passes 60, so both weights shrink by the same factor. The band's trust stays
  // the same while newer grades count for more.
  brain.Learn(0, true);  // 60.8
  EXPECT_DOUBLE_EQ(brain.good[0], 31 * 0.8);
  EXPECT_DOUBLE_EQ(brain.bad[0], 29.8 * 0.8);
  brain.Learn(1, false);
  // The default 2.8 grows by one; at a sum of 5 nothing is scaled.
  EXPECT_DOUBLE_EQ(brain.bad[1], 3.8);
}

TEST(Brain, GradesTheLastCorrectionOnTheNextReading) {
  SyncBrain brain = NewSyncBrain();
  brain.Offer("p", 1000, 100, kPerfect);  // a correction in band 4
  brain.Offer("p", 2000, 30, kPerfect);   // within 45 ms: right
  EXPECT_DOUBLE_EQ(brain.good[4], 4.6);
  SyncBrain late = NewSyncBrain();
  late.Offer("p", 1000, 100, kPerfect);
  // An age of exactly 180000 ms is already too old, so the weight keeps its default.
  late.Offer("p", 1000 + 180000, 30, kPerfect);  // too old to grade
  EXPECT_DOUBLE_EQ(late.good[4], 3.6);
}

TEST(Brain, PeopleSongsAndTheRoundsOwnMoves) {
  SyncBrain brain = NewSyncBrain();
  brain.Offer("p", 1000, 100, kPerfect);
  const double x = brain.TrackOf("p")->X;
  // Offer had already taken the full 60 off the estimate, so the unsent 30 is added back. The
  // correction is also withdrawn from grading, as the band of -1 shows.
  brain.Applied("p", -60, -30);  // only half was sent
  EXPECT_DOUBLE_EQ(brain.TrackOf("p")->X, x + 30);
  EXPECT_EQ(brain.TrackOf("p")->PendingBand, -1);
  brain.Applied("nobody", -60, 0);
  EXPECT_EQ(brain.TrackOf("nobody"), nullptr);

  // A new song keeps the estimate but resets its uncertainty to 90000, which leaves a confidence
  // of 3600 / 93600, about 0.038.
  brain.NewSong();
  EXPECT_EQ(brain.TrackOf("p")->P, 90000);
  EXPECT_DOUBLE_EQ(brain.TrackOf("p")->X, x + 30);
  EXPECT_LT(brain.ConfidenceOf("p"), 0.04);

  brain.PersonSet("q", 5000);
  // Matches a P of 1600: a person's setting is trusted at once, without waiting for readings.
  EXPECT_DOUBLE_EQ(brain.ConfidenceOf("q"), 3600.0 / 5200);
  EXPECT_EQ(brain.TrackOf("q")->Accepted, 2);
  brain.Forget("q");
  EXPECT_EQ(brain.ConfidenceOf("q"), 0);
  brain.ForgetAll();
  EXPECT_EQ(brain.TrackOf("p"), nullptr);
}

// Halves round upward, toward late: 0.5 becomes 1 late, but -12.5 becomes 12 early. A value that
// rounds to zero is called late.
TEST(Brain, ReadTag) {
  EXPECT_EQ(readTag(-0.4), "; read 0 late");
  EXPECT_EQ(readTag(-0.6), "; read 1 early");
  EXPECT_EQ(readTag(0.5), "; read 1 late");
  EXPECT_EQ(readTag(-12.5), "; read 12 early");
}

TEST(Brain, StoredForm) {
  EXPECT_EQ(NewSyncBrain().ToJSON(),
            R"({"v":3,"g":[0.6,1.2,2.0,3.0,3.6],"b":[3.4,2.8,2.0,1.0,0.4]})");
  SyncBrain learned = NewSyncBrain();
  learned.good[1] = 7.123456;
  learned.bad[3] = 12;
  const SyncBrain back = SyncBrainFromJSON(learned.ToJSON());
  // Weights are stored with at most three decimals, so 7.123456 comes back as 7.123.
  EXPECT_DOUBLE_EQ(back.good[1], 7.123);
  EXPECT_DOUBLE_EQ(back.bad[3], 12);
  EXPECT_EQ(back.ToJSON(), R"({"v":3,"g":[0.6,7.123,2.0,3.0,3.6],"b":[3.4,2.8,2.0,12.0,0.4]})");
}

TEST(Brain, ReadingTheStoredForm) {
  const SyncBrain defaults = NewSyncBrain();
  struct Case {
    const char* text;
    int bandsCopied;  // bands that take the stored weights (here all 5.0 and 6.0)
  };
  // Bands are taken in order up to the first one with a bad weight, and the rest keep their
  // defaults. A bad value on either side stops both: 1001 in "b" at band 3 leaves that band's "g"
  // at its default too. A wrong version or array length copies nothing.
  const Case cases[] = {
      {R"({"v":3,"g":[5,5,5,5,5],"b":[6,6,6,6,6]})", 5},
      {R"({"v":"3","g":["5",5,5.0,5,5],"b":[6,6,6,6,6]})", 5},
      {R"({"v":2,"g":[5,5,5,5,5],"b":[6,6,6,6,6]})", 0},
      {R"({"v":3,"g":[5,5,5,5],"b":[6,6,6,6]})", 0},
      {R"({"v":3,"g":[5,5,0.005,5,5],"b":[6,6,6,6,6]})", 2},
      {R"({"v":3,"g":[5,5,5,5,5],"b":[6,6,6,1001,6]})", 3},
      {R"({"v":3,"g":[5,"NaN",5,5,5],"b":[6,6,6,6,6]})", 1},
      {R"({"v":3,"g":[5,5,5,5,null],"b":[6,6,6,6,null]})", 4},  // null reads as the default
      {R"({"v":3,"g":{},"b":[6,6,6,6,6]})", 0},
      {"[]", 0},
      {"", 0},
      {"{\"v\":3,", 0},
  };
  for (const Case& c : cases) {
    const SyncBrain b = SyncBrainFromJSON(c.text);
    for (size_t band = 0; band < 5; ++band) {
      const bool copied = static_cast<int>(band) < c.bandsCopied;
      EXPECT_EQ(b.good[band], copied ? 5.0 : defaults.good[band]) << c.text << " band " << band;
      EXPECT_EQ(b.bad[band], copied ? 6.0 : defaults.bad[band]) << c.text << " band " << band;
    }
  }
}

TEST(Brain, MatchesTheNumpyReference) {
  using testing::Dbl;
  const auto cases = testing::NumpyCases("brain", 3122);
  int kinds[4] = {};
  for (const wire::Object& c : cases) {
    SyncBrain brain = NewSyncBrain();
    // Both settings affect the verdicts, so they must be in place before the first offer.
    brain.GradeByResponse = c.at("gradeByResponse").asBool();
    brain.StepTightAfter = static_cast<int>(c.at("stepTightAfter").asInt());
    for (const wire::Value& step : c.at("offers").list()) {
      const wire::Object& o = step.object();
      const auto& ev = o.at("ev").list();
      const BrainVerdict v = brain.Offer(o.at("id").text(), o.at("now").asInt(), Dbl(o.at("x")),
                                         {Dbl(ev[0]), Dbl(ev[1]), Dbl(ev[2]), Dbl(ev[3])});
      const std::string where =
          "offer of " + o.at("id").text() + " at " + std::to_string(o.at("now").asInt());
      // A mismatch here ends the test at once: state carries over, so later offers would differ as
      // well and hide the first cause.
      ASSERT_EQ(v.Line, o.at("line").text()) << where;
      EXPECT_EQ(v.Move, o.at("move").asInt()) << where;
      EXPECT_EQ(v.Kind, o.at("kind").asInt()) << where;
      EXPECT_EQ(v.Spike, o.at("spike").asBool()) << where;
      EXPECT_EQ(v.EstMs, o.at("est").asInt()) << where;
      // Comparing bits allows no rounding difference at all, and even tells 0.0 from -0.0.
      EXPECT_EQ(std::bit_cast<uint64_t>(v.Trust), testing::HexBits(o.at("trust"))) << where;
      EXPECT_EQ(std::bit_cast<uint64_t>(v.Sure), testing::HexBits(o.at("sure"))) << where;
      const Track* t = brain.TrackOf(o.at("id").text());
      EXPECT_EQ(std::bit_cast<uint64_t>(t->X), testing::HexBits(o.at("X"))) << where;
      EXPECT_EQ(std::bit_cast<uint64_t>(t->P), testing::HexBits(o.at("P"))) << where;
      EXPECT_EQ(std::bit_cast<uint64_t>(t->Jitter), testing::HexBits(o.at("J"))) << where;
      EXPECT_EQ(t->Unshown, o.at("unshown").asInt()) << where;
      ++kinds[v.Kind];
    }
    // The weights gather the grades of the whole sequence, so they are compared once, after its
    // last offer.
    for (size_t band = 0; band < 5; ++band) {
      EXPECT_EQ(std::bit_cast<uint64_t>(brain.good[band]),
                testing::HexBits(c.at("good").list()[band]));
      EXPECT_EQ(std::bit_cast<uint64_t>(brain.bad[band]),
                testing::HexBits(c.at("bad").list()[band]));
    }
  }
  // Every kind of verdict was reached, so every branch was compared.
  for (int k = 0; k < 4; ++k)
    EXPECT_GT(kinds[k], 5) << "kind " << k;
}

}  // namespace brain_test
}  // namespace palimbrosa::livesync
