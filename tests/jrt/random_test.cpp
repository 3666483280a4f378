#include "jrt/random.h"

#include <gtest/gtest.h>

namespace palimbrosa::jrt {
namespace {

// Values printed by java.util.Random seeded with 42.
TEST(Random, Seed42MatchesJava) {
  Random r(42);
  EXPECT_EQ(r.NextInt(), -1170105035);
  EXPECT_EQ(r.NextIntN(0), 0);  // does not advance
  EXPECT_EQ(r.NextInt(), 234785527);
}

}  // namespace
}  // namespace palimbrosa::jrt
