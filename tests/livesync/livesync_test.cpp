// Lag readings of a listening round: shifted copies of one envelope, the strict mode's side
// peak, the order and edges of a solve, folding repeated readings, and whole solves against
// the numpy re-computation.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "livesync/livesync.h"
#include "numpy_cases.h"

namespace palimbrosa::livesync {
namespace livesync_test {

// Music-like envelope bins: a pulse with noise on it.
std::vector<float> Music(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(0, 0.3f);
  std::vector<float> e(n);
  // Loud bins lie between 1.0 and 1.6, quiet ones between 0.2 and 0.56. The noise keeps a shift by
  // one whole 23-bin period from matching as well as the true lag.
  for (size_t i = 0; i < n; ++i)
    e[i] = (i % 23 < 4 ? 1.0f : 0.2f) * (1 + noise(rng)) + noise(rng);
  return e;
}

// Envelope bins with nothing in common with any music.
std::vector<float> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> level(0, 1);
  std::vector<float> e(n);
  for (float& v : e)
    v = level(rng);
  return e;
}

// n bins of the source, delayed by shift bins (the device sounds that much later).
std::vector<float> Delayed(const std::vector<float>& source, size_t n, int shift) {
  // A shift of 4 starts the copy at bin 196, so source bin 200 turns up at index 4. The shift must
  // not exceed 200, or the unsigned start wraps, and start + n must stay within the source.
  const size_t start = static_cast<size_t>(200 - shift);
  return {source.begin() + static_cast<std::ptrdiff_t>(start),
          source.begin() + static_cast<std::ptrdiff_t>(start + n)};
}

TEST(LagReadings, ShiftedCopiesReadTheirLag) {
  const auto source = Music(1600, 1);
  Envelopes envs{{"ref", Delayed(source, 1200, 0)},
                 {"late", Delayed(source, 1200, 4)},
                 {"early", Delayed(source, 1200, -9)},
                 {"far", Delayed(source, 1200, 102)}};
  // A bin is 5 ms, so 700 ms searches 140 bins either way, enough to find "far" at 102. Readings
  // come back sorted by id, which the indexes below rely on.
  const auto readings = SolveDeadband(envs, "ref", false, 700, 0);
  ASSERT_EQ(readings.size(), 4u);
  const auto& early = readings[0];
  const auto& far = readings[1];
  const auto& late = readings[2];
  const auto& ref = readings[3];
  EXPECT_EQ(late.ID, "late");
  EXPECT_NEAR(late.LagMs, 20, 0.5);
  EXPECT_EQ(late.AdjMs, 20);
  EXPECT_TRUE(late.Usable);
  EXPECT_GT(late.Score, 0.99);
  EXPECT_LT(late.SpreadMs, 1);  // three windows agree
  EXPECT_GE(late.Liveliness, 0);
  EXPECT_GE(late.Flatness, 0);
  EXPECT_EQ(early.AdjMs, -45);
  EXPECT_NEAR(far.LagMs, 510, 0.5);
  EXPECT_EQ(far.AdjMs, kNone);  // beyond ±500 ms
  EXPECT_FALSE(far.Usable);
  EXPECT_EQ(ref.AdjMs, 0);
  EXPECT_EQ(ref.Score, 1);
  EXPECT_TRUE(ref.Usable);
  EXPECT_EQ(ref.Liveliness, -1);

  // The deadband is a threshold, not a subtraction: 20 ms becomes 0 and stays usable, while -45
  // passes whole.
  const auto deadband = SolveDeadband(envs, "ref", false, 700, 25);
  EXPECT_EQ(deadband[2].AdjMs, 0);
  EXPECT_TRUE(deadband[2].Usable);
  EXPECT_EQ(deadband[0].AdjMs, -45);
}

TEST(LagReadings, StrictModePrefersAOneSidedSidePeak) {
  const int maxLagMs = 100;  // 20 bins either way
  // Index 20 is lag zero and higher indexes are negative lags: the peak at 28 reads (20 - 28) × 5
  // = -40 ms.
  std::vector<double> curve(41, 0);
  curve[20] = 0.9;
  curve[28] = 0.6;
  curve[12] = 0.2;
  // The side peak of 0.6 wins over 0.9 in the middle because its mirror image, bin 12, holds only
  // 0.2.
  const auto strict = detail::readCurve(curve, true, maxLagMs);
  EXPECT_TRUE(strict.alternative);
  EXPECT_EQ(strict.lagMs, -40);
  EXPECT_EQ(strict.score, 0.6);
  const auto lenient = detail::readCurve(curve, false, maxLagMs);
  EXPECT_FALSE(lenient.alternative);
  EXPECT_EQ(lenient.lagMs, 0);
  EXPECT_EQ(lenient.score, 0.9);

  curve[20] = 0.98;  // a peak that sure is taken as it is
  EXPECT_EQ(detail::readCurve(curve, true, maxLagMs).lagMs, 0);
  curve[20] = 0.9;
  curve[12] = 0.58;  // both sides alike: no side peak
  EXPECT_EQ(detail::readCurve(curve, true, maxLagMs).lagMs, 0);
  // A level curve has no single peak. The tie must settle on the middle, since the first bin would
  // read 100 ms.
  std::vector<double> negative(41, -0.5);
  const auto none = detail::readCurve(negative, false, maxLagMs);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.score, -0.5);
  EXPECT_EQ(none.lagMs, 0);
}

TEST(LagReadings, ParabolaRefinesThePeak) {
  const std::vector<double> y = {0.2, 0.8, 1.0, 0.6, 0.1};
  // δ = 0.5 × (0.8 − 0.6) / ((0.8 − 2) + 0.6) = −1/6 bin, so the peak lies 1/6 bin toward index 1.
  EXPECT_DOUBLE_EQ(detail::msAt(y, 2, 2), 5.0 / 6);
  EXPECT_EQ(detail::msAt(y, 0, 2), 10);  // an edge is not refined
}

TEST(LagReadings, OrderAndEdgesOfASolve) {
  const auto source = Music(1600, 2);
  Envelopes envs;
  for (const char* id : {"b", "Z", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E", "a"})
    envs[id] = Delayed(source, 700, 1);
  envs["short"] = Delayed(source, 99, 0);
  envs["flat"] = std::vector<float>(700, 0.5f);
  envs["noise"] = Noise(700, 99);
  const auto readings = SolveDeadband(envs, "a", true, 300, 0);
  std::vector<std::string> ids;
  for (const Reading& r : readings)
    ids.push_back(r.ID);
  // The order goes by UTF-16 units, as Java compares strings: the emoji starts with the surrogate
  // D83D and so precedes U+FF5E, though by bytes (F0 against EF) it would come last.
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "b", "flat", "noise", "short",
                                           "\xF0\x9F\x98\x80", "\xEF\xBD\x9E"}));
  for (const Reading& r : readings) {
    if (r.ID == "short" || r.ID == "flat" || r.ID == "noise") {
      EXPECT_FALSE(r.Usable) << r.ID;
      EXPECT_EQ(r.AdjMs, kNone) << r.ID;
      EXPECT_EQ(r.Liveliness, -1) << r.ID;
    } else {
      // These copies are all one bin behind the source, but lags are taken against "a", which has
      // the same delay, so they read 0.
      EXPECT_EQ(r.AdjMs, 0) << r.ID;
      EXPECT_TRUE(r.Usable) << r.ID;
    }
  }
  // Without a readable reference there is nothing to compare with, so the result is empty instead
  // of a list of unusable readings.
  EXPECT_TRUE(SolveDeadband(envs, "short", true, 300, 0).empty());
  EXPECT_TRUE(SolveDeadband(envs, "missing", true, 300, 0).empty());
  // A lag range the envelopes cannot hold gives no reading rather than a wrong one.
  const auto wide = SolveDeadband(envs, "a", true, 2000, 0);
  EXPECT_FALSE(wide[0].Usable);
}

TEST(LagReadings, LagBins) {
  EXPECT_EQ(LagBins(500), 100);
  EXPECT_EQ(LagBins(7), 1);
  EXPECT_EQ(LagBins(4), 0);
  EXPECT_EQ(LagBins(-12), -2);
  // The product wraps to 2^32 - 200, which is -200 as a signed 32-bit number, and dividing that by
  // 1000 gives 0 bins.
  EXPECT_EQ(LagBins(2147483647), static_cast<int32_t>(2147483647u * 200u) / 1000);  // wraps
}

TEST(LagReadings, CombineAndScatter) {
  struct Case {
    std::vector<int64_t> lags;
    int64_t deadband, combined;
  };
  // The upper middle of the sorted lags is taken first, then the deadband: -5, 4, 5 gives 4, which
  // a deadband of 5 turns into 0. With four lags, 10, 20, 30, 40 gives 30.
  const Case cases[] = {
      {{40, 10, 30, 20}, 0, 30}, {{3}, 5, 0}, {{3}, 0, 3},        {{600}, 0, 0},
      {{-500}, 0, -500},         {{}, 0, 0},  {{-5, 5, 4}, 5, 0}, {{-30, -40, 100}, 25, -30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Combine(c.lags, c.deadband), c.combined);
  // Two lags pass even when 300 ms apart. With three, a range of 250 ms still passes and 251 does
  // not.
  EXPECT_FALSE(TooScattered(std::vector<int64_t>{0, 300}));
  EXPECT_FALSE(TooScattered(std::vector<int64_t>{0, 250, 100}));
  EXPECT_TRUE(TooScattered(std::vector<int64_t>{0, 251, 100}));
}

TEST(LagReadings, SolverKeepsNothingFromTheLastRound) {
  const auto source = Music(1600, 3);
  Envelopes first{{"r", Delayed(source, 800, 0)}, {"d", Delayed(source, 800, 6)}};
  Envelopes second{{"r", Delayed(source, 800, 0)}, {"d", std::vector<float>(800, 1)}};
  // One solver serves all three rounds. The flat "d" of the second must not inherit the lag or
  // spread of the first, nor may its failure affect the third.
  RoundSolver solver;
  EXPECT_EQ(solver.Solve(first, "r", true, 300, 0)[0].AdjMs, 30);
  const auto again = solver.Solve(second, "r", true, 300, 0);
  EXPECT_EQ(again[0].AdjMs, kNone);
  EXPECT_EQ(again[0].SpreadMs, -1);
  EXPECT_EQ(solver.Solve(first, "r", true, 300, 0)[0].AdjMs, 30);
}

TEST(LagReadings, MatchesTheNumpyReference) {
  int usable = 0;
  for (const wire::Object& c : testing::NumpyCases("solve", 3123)) {
    Envelopes envs;
    for (const auto& [id, env] : c.at("envs").object())
      envs[id] = testing::Floats(env);
    const auto readings =
        SolveDeadband(envs, c.at("ref").text(), c.at("strict").asBool(),
                      static_cast<int>(c.at("maxLag").asInt()), c.at("deadband").asInt());
    const auto& want = c.at("readings").list();
    ASSERT_EQ(readings.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const wire::Object& w = want[i].object();
      const Reading& r = readings[i];
      ASSERT_EQ(r.ID, w.at("id").text());
      const auto same = [&](double ours, const char* key) {
        // Bits are compared, with no tolerance, so even a changed order of additions in the solver
        // can fail this, and 0 differs from -0.
        EXPECT_EQ(std::bit_cast<uint64_t>(ours), testing::HexBits(w.at(key))) << r.ID << " " << key;
      };
      same(r.LagMs, "lag");
      same(r.Score, "score");
      same(r.Liveliness, "live");
      same(r.Flatness, "flat");
      same(r.SpreadMs, "spread");
      EXPECT_EQ(r.AdjMs, w.at("adj").isNull() ? kNone : w.at("adj").asInt()) << r.ID;
      EXPECT_EQ(r.Usable, w.at("usable").asBool()) << r.ID;
      // Zero adjustments are left out because the reference is itself usable at 0; counting it
      // would let the final check pass with no real lag found.
      usable += r.Usable && r.AdjMs != 0;
    }
  }
  EXPECT_GT(usable, 10);  // the comparison covered real lags, not only refusals
}

}  // namespace livesync_test
}  // namespace palimbrosa::livesync
