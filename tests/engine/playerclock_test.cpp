// The room's weighted median timeline and the per-device grading the host builds on it.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/desync.h"
#include "engine/playerclock.h"

namespace palimbrosa::engine {
namespace playerclock_test {

using V = std::vector<int64_t>;

TEST(Corrections, WeightedMedianTable) {
  struct Case {
    const char* what;
    V t0s, spreads, want;
  };
  const Case cases[] = {
      {"nobody", {}, {}, {}},
      {"one device", {12345}, {7}, {0}},
      {"equal spreads: half the weight falls on the second midpoint", {1000, 1010, 5000}, {},
       {-10, 0, 3990}},
      {"spreads -1, 5000 and missing weigh as 120", {1000, 1010, 5000}, {-1, 5000},
       {-10, 0, 3990}},
      {"the sure device pulls the median to itself", {0, 100}, {0, 220}, {-19, 81}},
      {"and the other way round", {0, 100}, {220, 0}, {-81, 19}},
      {"input order is kept", {5, 0, 300, 40}, {10, 200, 30, 1919}, {-24, -29, 271, 11}},
      {"equal t0s", {100, 100, 50}, {0, 0, 0}, {0, 0, -50}},
      {"two devices meet halfway, rounded half up", {7, 3}, {}, {2, -2}},
  };
  for (const Case& c : cases) EXPECT_EQ(CorrectionsWeighted(c.t0s, c.spreads), c.want) << c.what;
}

TEST(Corrections, PlainMedianTruncatesTowardZero) {
  EXPECT_EQ(CorrectionsFrom({}), V{});
  EXPECT_EQ(CorrectionsFrom({30, 10, 20}), (V{10, -10, 0}));
  // Even count: lower + (upper - lower) / 2, truncated.
  EXPECT_EQ(CorrectionsFrom({0, 5}), (V{-2, 3}));
  EXPECT_EQ(CorrectionsFrom({9, -7, 7, 0}), (V{6, -10, 4, -3}));
}

TEST(Grading, StreaksDecideTheLevel) {
  struct Step {
    int64_t err;
    int want;
  };
  const std::vector<Step> steps = {
      {50, 0},  {50, 0},  {50, 1},                 // three bad in a row: drifting
      {300, 1}, {300, 1}, {300, 2},                // three far in a row: far out
      {100, 1},                                    // far streak broken, bad streak stands
      {30, 0},                                     // one in step resets
      {-40, 0}, {-41, 0}, {-41, 0}, {-261, 1},     // edges of the bands, either sign
  };
  Seat s = NewSeat();
  EXPECT_EQ(s.Level, -1);
  int64_t t = 1000;
  for (const Step& st : steps) {
    EXPECT_EQ(Offer(&s, st.err, t, false), st.want) << st.err;
    EXPECT_EQ(s.LastMs, st.err);
    EXPECT_EQ(s.LastAt, t);
    t += 1500;
  }
}

TEST(Grading, TightBandAndMissingOrStaleSeats) {
  Seat s = NewSeat();
  for (int i = 0; i < 3; i++) Offer(&s, 35, 100 + i, true);
  EXPECT_EQ(s.Level, 1);
  EXPECT_EQ(Offer(&s, 34, 200, true), 0);
  EXPECT_EQ(Offer(nullptr, 10, 1, false), -1);
  EXPECT_EQ(Offer(&s, std::numeric_limits<int64_t>::min(), 300, false), 0);
  EXPECT_EQ(s.FarStreak, 1);

  Seat never = NewSeat();
  EXPECT_EQ(Level(&never, 5000), -1);
  EXPECT_EQ(Level(nullptr, 5000), -1);
  Seat g = NewSeat();
  Offer(&g, 0, 1000, false);
  EXPECT_EQ(Level(&g, 1000 + 45000), 0);
  EXPECT_EQ(Level(&g, 1000 + 45001), -1);
}

}  // namespace playerclock_test
}  // namespace palimbrosa::engine
