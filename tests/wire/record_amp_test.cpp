/*
 * Pins down the token bucket that limits how often something may happen, the window that gathers
 * reactions, and the JSON line that carries their counts. The tests pass every instant in as an
 * argument, so they step over refills and window ends without sleeping. Bucket tests drain the
 * bucket and count what it gave; window tests add taps, ask when the window is due and then take
 * its counts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "wire/amp.h"
#include "wire/codec.h"
#include "wire/react_box.h"

namespace palimbrosa::wire {
namespace record_amp_test {

// Any base far from 0, as the monotonic clock reads.
constexpr int64_t kT = 1 << 30;

// With the default 100 tries, far more than the 12 tokens a bucket holds, this returns what was
// available and leaves the bucket empty, so the next count shows only what was refilled since.
int SpendAll(Amp& amp, int64_t now, int tries = 100) {
  int taken = 0;
  for (int i = 0; i < tries; ++i)
    taken += amp.Spend(now) ? 1 : 0;
  return taken;
}

TEST(AmpBucket, TwelveAtOnceThenOneEvery300Ms) {
  Amp amp;
  EXPECT_EQ(SpendAll(amp, kT), 12);
  EXPECT_EQ(SpendAll(amp, kT + 299), 0);
  EXPECT_EQ(SpendAll(amp, kT + 300), 1);
  EXPECT_EQ(SpendAll(amp, kT + 599), 0);
  EXPECT_EQ(SpendAll(amp, kT + 600), 1);
  // 3600 ms after the last refill every token is back, and never more than 12.
  EXPECT_EQ(SpendAll(amp, kT + 600 + 3600), 12);
  // 100000 ms would be worth 333 tokens, yet the count stays at 12.
  EXPECT_EQ(SpendAll(amp, kT + 600 + 3600 + 100000), 12);
}

TEST(AmpBucket, RefillsCountWholeIntervalsFromTheLastRefill) {
  Amp amp;
  EXPECT_EQ(SpendAll(amp, kT), 12);
  // Failed spends in between must not move the refill instant forward.
  for (int64_t t = kT + 10; t < kT + 300; t += 50)
    EXPECT_FALSE(amp.Spend(t));
  // At 450 one interval has passed; the 150 ms left over count towards the next token.
  EXPECT_EQ(SpendAll(amp, kT + 450), 1);
  // The refill at 450 moved the refill instant to 300, not to 450. So 599 is 299 ms later and
  // gives nothing, while 600 completes the interval.
  EXPECT_EQ(SpendAll(amp, kT + 599), 0);
  EXPECT_EQ(SpendAll(amp, kT + 600), 1);
}

TEST(AmpBucket, RefundNeverGoesBelowNothingSpent) {
  Amp unused;
  unused.Refund();
  EXPECT_EQ(SpendAll(unused, kT), 12) << "a refund on an unused bucket adds no token";
  Amp used;
  EXPECT_EQ(SpendAll(used, kT), 12);
  used.Refund();
  EXPECT_EQ(SpendAll(used, kT), 1);
}

TEST(AmpBucket, SpendRateUsesTheCallersSizeAndPeriod) {
  Amp door;
  int accepts = 0;
  for (int i = 0; i < 10; ++i)
    accepts += door.SpendRate(kT, 6, 3000) ? 1 : 0;
  EXPECT_EQ(accepts, 6);
  // The period is the time for one token, not for a full bucket: 3000 ms after the six accepts,
  // one more gets in.
  EXPECT_FALSE(door.SpendRate(kT + 2999, 6, 3000));
  EXPECT_TRUE(door.SpendRate(kT + 3000, 6, 3000));
  EXPECT_FALSE(door.SpendRate(kT + 3000, 6, 3000));
  EXPECT_TRUE(door.SpendRate(kT + 6000, 6, 3000));
}

TEST(AmpBucket, ManyThreadsNeverTakeMoreThanTheBucketHolds) {
  Amp amp;
  std::atomic<int> taken{0};
  {
    // The inner scope makes the jthreads join before the total is read. All 800 tries use the same
    // instant, so no refill can add to the 12.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 100; ++j)
          taken += amp.Spend(kT) ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(taken.load(), 12);
}

TEST(ReactWindow, ThreeTapsPerMemberPerWindow) {
  ReactBox box;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(box.Add("m1", "Ann", i, kT + i));
  EXPECT_FALSE(box.Add("m1", "Ann", 0, kT + 5)) << "the fourth in one window";
  EXPECT_TRUE(box.Add("m2", "Bo", 4, kT + 6));
  EXPECT_EQ(box.LastBy(), "Bo");
  // The refused fourth tap is not counted, so kind 0 stays at 1. Taking the counts closes the
  // window and resets each member's share.
  EXPECT_EQ(box.Take(), (ReactCounts{1, 1, 1, 0, 1}));
  EXPECT_TRUE(box.Add("m1", "Ann", 0, kT + 400)) << "a new window, a new share";
}

TEST(ReactWindow, BadKindsAndEmptyIdsOpenNoWindow) {
  ReactBox box;
  EXPECT_FALSE(box.Add("m1", "Ann", 5, kT));
  EXPECT_FALSE(box.Add("m1", "Ann", -1, kT));
  EXPECT_FALSE(box.Add("", "Ann", 0, kT));
  // -1 means that no window is open, unlike 0, which means one is due now.
  EXPECT_EQ(box.WaitMs(kT), -1);
  EXPECT_FALSE(box.Due(kT + 1000));
  EXPECT_EQ(box.Take(), std::nullopt);
  EXPECT_TRUE(ReactOk(0));
  EXPECT_TRUE(ReactOk(4));
}

TEST(ReactWindow, WindowIsDueAfter300Ms) {
  ReactBox box;
  ASSERT_TRUE(box.Add("m1", std::string(30, 'n'), 2, kT));
  ASSERT_TRUE(box.Add("m2", "Bo", 2, kT + 50));
  EXPECT_EQ(box.WaitMs(kT + 100), 200);
  EXPECT_EQ(box.WaitMs(kT + 1000), 0);
  // The 300 ms run from the first reaction; the one at 50 ms does not push the end back.
  EXPECT_FALSE(box.Due(kT + 299));
  EXPECT_TRUE(box.Due(kT + 300));
  EXPECT_EQ(box.Take(), (ReactCounts{0, 0, 2, 0, 0}));
  EXPECT_EQ(box.LastBy(), "Bo") << "the latest reactor stays after the window";
  EXPECT_EQ(box.Take(), std::nullopt);
  EXPECT_EQ(box.WaitMs(kT + 1000), -1);
  // The next window starts at its own first reaction.
  ASSERT_TRUE(box.Add("m1", std::string(30, 'n'), 0, kT + 5000));
  EXPECT_EQ(box.LastBy(), std::string(24, 'n'));
  EXPECT_FALSE(box.Due(kT + 5299));
  EXPECT_TRUE(box.Due(kT + 5300));
}

TEST(ReactLine, CountsAreBoundedBothWays) {
  const int32_t counts[] = {300, -2, 7};
  EXPECT_EQ(Encode(ReactToJSON(counts, "Ann")), R"({"by":"Ann","c":[192,0,7,0,0],"type":"react"})");

  struct Case {
    const char* json;
    std::optional<ReactCounts> want;
  };
  // Entries are bounded one by one: 999 becomes 192, -5 becomes 0, the text "2" counts as 2 and a
  // sixth entry is ignored. Counts that are all zero give no result at all.
  const Case cases[] = {
      {R"({"c":[1,"2",999,-5,3,8]})", ReactCounts{1, 2, 192, 0, 3}},
      {R"({"c":[0,0,0,0,0]})", std::nullopt},
      {R"({"c":[]})", std::nullopt},
      {R"({"c":[0,true,"x",null,1]})", ReactCounts{0, 0, 0, 0, 1}},
      {R"({"c":"1,2"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Object> o = Decode(c.json);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(ReactParse(&*o), c.want);
  }
  EXPECT_EQ(ReactParse(nullptr), std::nullopt);
}

}  // namespace record_amp_test
}  // namespace palimbrosa::wire
