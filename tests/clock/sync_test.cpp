/*
 * Feeds Sync hand-made exchanges and checks the clock offset, round trips, sample count and
 * quality it reports. An exchange is three times in milliseconds: local send, host clock, local
 * arrival. The round trip is arrival minus send, and the offset is the host time minus the
 * midpoint of the two local times. Feeder works backwards from a wanted offset and round trip to
 * those three times. The first three samples lock the estimate; from then on slow exchanges are
 * gated, small changes are slewed and far ones must repeat before they are taken, so most tests
 * lock first and then probe one rule.
 */
#include "clock/sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace palimbrosa::clock {
namespace sync_test {

// One exchange that gives exactly this offset and round trip, arriving at the given local time.
struct Exchange {
  int64_t offset = 0;
  int64_t rtt = 20;
};

// Keeps its own local clock, which moves 1000 ms per exchange, so samples reach the Sync in time
// order. Starting at 2^30 keeps the send time well above zero even for the slowest round trip fed
// here. Use one Feeder for the whole life of a Sync: a second one would start the clock over.
class Feeder {
 public:
  explicit Feeder(Sync& s) : s_(s) {}
  void Add(int64_t offset, int64_t rtt) {
    now_ += 1000;
    const int64_t t0 = now_ - rtt;
    s_.AddSample(t0, offset + (t0 + now_) / 2, now_);
  }
  void Add(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges)
      Add(e.offset, e.rtt);
  }

 private:
  Sync& s_;
  int64_t now_ = int64_t{1} << 30;
};

TEST(SyncTest, FirstSampleSetsTheOffsetAndThreeMakeItReady) {
  Sync s;
  EXPECT_EQ(s.LastRttMs(), -1);
  EXPECT_EQ(s.BestRttMs(), -1);
  // Midpoint (1000 + 1040) / 2 = 1020, so the offset is 5000 - 1020 = 3980.
  s.AddSample(1000, 5000, 1040);
  EXPECT_EQ(s.OffsetMs(), 3980);
  EXPECT_EQ(s.LastRttMs(), 40);
  EXPECT_FALSE(s.IsReady());
  EXPECT_EQ(s.Quality(), 2);
  s.AddSample(2000, 6000, 2040);
  EXPECT_FALSE(s.IsReady());
  EXPECT_EQ(s.Quality(), 2);
  s.AddSample(3000, 7000, 3040);
  EXPECT_TRUE(s.IsReady());
  EXPECT_EQ(s.SampleCount(), 3);
  EXPECT_EQ(s.Quality(), 0);
}

TEST(SyncTest, OutOfRangeRoundTripsLeaveEverythingAsItWas) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t t0, th, now;
  };
  // Each refused row breaks a different bound: 12001 - 10000 = 2001, 9999 - 10000 = -1, a send
  // time of 0 gives a round trip of 2^30, and with kMin the subtraction itself would not fit in 64
  // bits. The last row is the contrast: kMax - 10020 still fits, so that sample counts.
  const Case cases[] = {
      {"round trip 2001", 10000, 50000, 12001},
      {"negative round trip (a pong from before a restart)", 10000, 50000, 9999},
      {"missing send time", 0, 50000, int64_t{1} << 30},
      {"send time far in the past", kMin, 50000, 10000},
      {"host time that overflows the offset", 10000, kMin, 10040},
      {"host time at the top", 10000, kMax, 10040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sync s;
    s.AddSample(100, 200, 120);  // rtt 20, offset 90
    s.AddSample(c.t0, c.th, c.now);
    EXPECT_EQ(s.SampleCount(), c.th == kMax ? 2 : 1);
    if (c.th == kMax) continue;  // in range: taken like any other
    EXPECT_EQ(s.LastRttMs(), 20);
    EXPECT_EQ(s.OffsetMs(), 90);
  }
  Sync s;
  s.AddSample(10000, 50000, 12000);
  EXPECT_EQ(s.SampleCount(), 1) << "a round trip of exactly 2000 is taken";
  EXPECT_EQ(s.LastRttMs(), 2000);
}

// Locks with three exchanges of the given round trip, then offers one slower exchange.
TEST(SyncTest, GateHoldsBackExchangesSlowerThanThreeTimesTheBest) {
  struct Case {
    int64_t lockRtt;
    int64_t probeRtt;
    bool taken;
  };
  const Case cases[] = {
      {20, 150, true},
      {20, 151, false},  // the floor of 150, strictly greater
      {80, 240, true},
      {80, 241, false},  // 3 x 80
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "best " << c.lockRtt << ", probe " << c.probeRtt);
    Sync s;
    Feeder f(s);
    // The gate is the larger of 150 and three times the best: 3 x 20 = 60 gives way to 150, while
    // 3 x 80 = 240 stands. The locking exchanges do not raise the best themselves, or 241 would
    // pass in the last row.
    f.Add({{0, c.lockRtt}, {0, c.lockRtt}, {0, c.lockRtt}});
    f.Add(7, c.probeRtt);
    EXPECT_EQ(s.SampleCount(), c.taken ? 4 : 3);
    EXPECT_EQ(s.LastRttMs(), c.probeRtt) << "held back or not, the round trip is seen";
  }
}

TEST(SyncTest, AnAcceptedExchangeThatDoesNotBeatTheBestRaisesItByTwo) {
  Sync s;
  Feeder f(s);
  f.Add({{0, 80}, {0, 80}, {0, 80}});  // best 80: gate 240
  f.Add(0, 80);                        // not better: best 82, gate 246
  // 246 is taken only because the reference rose to 82; at 80 the gate of 240 would hold it back.
  f.Add(0, 246);
  EXPECT_EQ(s.SampleCount(), 5);
}

TEST(SyncTest, LockedEstimateSlewsAFewMillisecondsAtATime) {
  struct Case {
    const char* name;
    std::vector<Exchange> lock;
    int64_t newOffset;
    int64_t want;
  };
  // Three faster exchanges at the new offset make it the median of the fastest six.
  const Case cases[] = {
      {"clean link: 4 ms", {{0, 20}, {0, 20}, {0, 20}}, 10, 4},
      {"jitter above 60: 2 ms", {{-100, 20}, {0, 20}, {0, 20}}, 10, 2},
      {"350 away is still a slew (with a jitter of 350: 2 ms)",
       {{0, 20}, {0, 20}, {0, 20}},
       350,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sync s;
    Feeder f(s);
    f.Add(c.lock);
    EXPECT_EQ(s.OffsetMs(), 0);
    // With five samples the sorted offsets are three old and two new, so the middle one is still
    // old. The sixth makes it three against three, and the upper median is the new offset.
    f.Add({{c.newOffset, 10}, {c.newOffset, 10}});
    EXPECT_EQ(s.OffsetMs(), 0) << "the median has not moved yet";
    f.Add(c.newOffset, 10);
    EXPECT_EQ(s.OffsetMs(), c.want);
  }
}

TEST(SyncTest, AFarEstimateIsTakenOnlyOnTheFourthInARow) {
  for (int64_t far : {int64_t{351}, int64_t{5000}}) {
    SCOPED_TRACE(far);
    Sync s;
    Feeder f(s);
    f.Add({{0, 20}, {0, 20}, {0, 20}});
    f.Add({{far, 10}, {far, 10}});  // median still 0
    // The third far exchange is the first to move the median, so the count of far estimates starts
    // here. The fourth replaces the offset in one jump, without slewing.
    for (int i = 1; i <= 3; ++i) {
      f.Add(far, 10);
      EXPECT_EQ(s.OffsetMs(), 0) << "far estimate " << i;
    }
    f.Add(far, 10);
    EXPECT_EQ(s.OffsetMs(), far);
  }
}

TEST(SyncTest, AnEstimateBackInRangeBreaksTheJumpStreak) {
  struct Step {
    Exchange e;
    int64_t want;
  };
  // The estimate is the upper median of the six fastest, so four of six must agree on -1000.
  const Step steps[] = {
      {{0, 20}, 0},        {{0, 20}, 0},     {{0, 20}, 0},      // locked at 0
      {{-1000, 10}, 0},    {{-1000, 10}, 0}, {{-1000, 10}, 0},  // not yet the median
      {{-1000, 10}, 0},    {{0, 5}, 0},      {{0, 5}, 0},       // far estimates 1 to 3
      {{0, 5}, 0},                                              // back in range
      {{-1000, 4}, 0},     {{-1000, 4}, 0},  {{-1000, 4}, 0},   // in range
      {{-1000, 4}, 0},     {{-1000, 4}, 0},  {{-1000, 4}, 0},   // far again, 1 to 3
      {{-1000, 4}, -1000},                                      // the fourth in a row
  };
  Sync s;
  Feeder f(s);
  int i = 0;
  // The round trips decide which six samples vote. After the seventh step four of the six are at
  // -1000; two exchanges at 5 ms push out slower zeros and leave that majority alone, and the
  // third pushes out a -1000, giving three against three and an estimate of 0. That clears the
  // streak, so the later run has to count from one again.
  for (const Step& step : steps) {
    f.Add(step.e.offset, step.e.rtt);
    EXPECT_EQ(s.OffsetMs(), step.want) << "step " << i++;
  }
}

TEST(SyncTest, KeepsSixteenSamplesNoneOlderThan45Seconds) {
  Sync s;
  Feeder f(s);
  f.Add(0, 5);  // the best, and the oldest
  for (int i = 0; i < 15; ++i)
    f.Add(0, 30);
  EXPECT_EQ(s.SampleCount(), 16);
  EXPECT_EQ(s.BestRttMs(), 5);
  f.Add(0, 30);
  EXPECT_EQ(s.SampleCount(), 16);
  EXPECT_EQ(s.BestRttMs(), 30) << "the 17th pushed the oldest out";

  Sync aged;
  aged.AddSample(980, 1000, 1000);
  // Arrivals at 1000 and 46000 are exactly 45,000 apart, the largest age that is kept.
  aged.AddSample(45980, 46000, 46000);
  EXPECT_EQ(aged.SampleCount(), 2) << "45,000 ms older is still kept";
  aged.AddSample(46981, 47001, 47001);
  EXPECT_EQ(aged.SampleCount(), 2) << "45,001 ms older is dropped";
}

TEST(SyncTest, TwentyFiveHeldBackThatAgreeBecomeTheNewPath) {
  Sync s;
  Feeder f(s);
  f.Add({{0, 20}, {0, 20}, {0, 20}});
  for (int i = 0; i < 24; ++i)
    f.Add(500 + i * 4, 400);  // spread 96 so far
  EXPECT_EQ(s.SampleCount(), 3);
  EXPECT_EQ(s.Quality(), 2) << "more than 3 held back in a row";
  // Only this exchange is stored: the 24 before it served as evidence, and the three fast samples
  // stay, which makes four.
  f.Add(500, 400);
  EXPECT_EQ(s.SampleCount(), 4) << "the 25th is kept";
  // The reference is now the slow round trip plus 2: 402, so the gate is 1206.
  f.Add(500, 1207);
  EXPECT_EQ(s.SampleCount(), 4);
  f.Add(500, 1206);
  EXPECT_EQ(s.SampleCount(), 5);
}

TEST(SyncTest, TwentyFiveErraticHeldBackAreCheckedAgainAfterThirteenMore) {
  Sync s;
  Feeder f(s);
  f.Add({{0, 20}, {0, 20}, {0, 20}});
  for (int i = 0; i < 24; ++i)
    f.Add(0, 400);
  f.Add(101, 400);  // spread 101: still held back, the streak goes back to 12
  EXPECT_EQ(s.SampleCount(), 3);
  // Positions 12 to 24 are refilled; 0 to 11 (all 0) are kept.
  for (int i = 0; i < 12; ++i)
    f.Add(60, 400);
  EXPECT_EQ(s.SampleCount(), 3);
  // The streak is 25 again and this exchange overwrites the 101 in the last position. The spread
  // is now 60, so it is accepted.
  f.Add(60, 400);
  EXPECT_EQ(s.SampleCount(), 4) << "0..11 at 0 and 12..24 at 60 agree within 100";
}

TEST(SyncTest, QualityGrades) {
  // Grade 0 is best and 2 is worst. The rows sit just past each limit: a spread of 61, a best of
  // 301, a fourth exchange held back. 999 is over the gate of 150 but under the 2000 limit, so it
  // is held back and not ignored.
  struct Case {
    const char* name;
    std::vector<Exchange> feed;
    int want;
  };
  const Case cases[] = {
      {"not ready", {{0, 20}, {0, 20}}, 2},
      {"locked and clean", {{0, 20}, {0, 20}, {0, 20}}, 0},
      {"jitter above 60", {{0, 20}, {61, 20}, {0, 20}}, 1},
      {"best round trip above 300", {{0, 301}, {0, 301}, {0, 301}}, 1},
      {"three held back in a row", {{0, 20}, {0, 20}, {0, 20}, {0, 999}, {0, 999}, {0, 999}}, 0},
      {"four held back in a row",
       {{0, 20}, {0, 20}, {0, 20}, {0, 999}, {0, 999}, {0, 999}, {0, 999}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sync s;
    Feeder(s).Add(c.feed);
    EXPECT_EQ(s.Quality(), c.want);
  }
}

TEST(SyncTest, ResetForgetsEverything) {
  Sync s;
  Feeder f(s);
  f.Add({{700, 20}, {700, 20}, {700, 20}});
  f.Add(700, 999);
  s.Reset();
  EXPECT_EQ(s.OffsetMs(), 0);
  EXPECT_EQ(s.LastRttMs(), -1);
  EXPECT_EQ(s.BestRttMs(), -1);
  EXPECT_EQ(s.JitterMs(), 0);
  EXPECT_EQ(s.SampleCount(), 0);
  EXPECT_EQ(s.Quality(), 2);
  // A round trip of 900 would be held back by the old gate of 150, so taking it shows that the
  // lock and the reference are gone too.
  f.Add(-40, 900);
  EXPECT_EQ(s.OffsetMs(), -40) << "unlocked again: a slow first exchange is taken at once";
}

}  // namespace sync_test
}  // namespace palimbrosa::clock
