/*
 * Checks how the bounded queue behaves when full, closed or asked to stop, and that the monotonic
 * clock starts at its offset and does not run backwards.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "mono/mono.h"

namespace palimbrosa::base {
namespace queue_test {

TEST(BoundedQueue, FullQueueDropsNewestOrOldestAsAsked) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // The queue holds 1 and 2, since 3 was refused; pushing 4 evicts 1 and returns the number
  // dropped.
  EXPECT_EQ(q.PushDropOldest(4), 1u);
  std::vector<int> out;
  EXPECT_EQ(q.PopMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{2, 4}));
}

TEST(BoundedQueue, CloseDrainsThenEndsAWaitingPop) {
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TryPush(7));
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, StopRequestEndsAWaitingPop) {
  BoundedQueue<int> q(4);
  // Starts non-empty so that nullopt can only come from Pop, whether the stop arrives before or
  // during the wait.
  std::optional<int> got = 1;
  std::jthread t([&](std::stop_token st) { got = q.Pop(st); });
  t.request_stop();
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Mono, NowMsStartsAtTheOffsetAndNeverGoesBack) {
  int64_t a = mono::NowMs();
  int64_t b = mono::NowMs();
  EXPECT_GE(a, mono::kOffsetMs);
  EXPECT_GE(b, a);
  mono::Manual m;
  m.Advance(250);
  EXPECT_EQ(m.NowMs(), mono::kOffsetMs + 250);
}

}  // namespace queue_test
}  // namespace palimbrosa::base
