#include "jrt/random.h"

#include <gtest/gtest.h>

namespace palimbrosa::jrt {
namespace random_test {

// Values printed by java.util.Random seeded with 42.
TEST(Random, Seed42MatchesJava) {
  Random r(42);
  EXPECT_EQ(r.NextInt(), -1170105035);
  EXPECT_EQ(r.NextIntN(0), 0);  // does not advance
  EXPECT_EQ(r.NextInt(), 234785527);
}

// new Random(42) then nextInt(10), nextLong(), nextDouble(), nextBoolean() on the Java platform;
// bounds of 0 or below draw nothing.
TEST(Random, Seed42OneOfEachCall) {
  Random r = NewRandom(42);
  EXPECT_EQ(r.NextIntN(0), 0);
  EXPECT_EQ(r.NextIntN(-7), 0);
  EXPECT_EQ(r.NextIntN(10), 0);
  EXPECT_EQ(r.NextLong(), 1008396158678580193);
  EXPECT_EQ(r.NextDouble(), 0.047939305137387644);
  EXPECT_TRUE(r.NextBoolean());
}

}  // namespace random_test
}  // namespace palimbrosa::jrt
