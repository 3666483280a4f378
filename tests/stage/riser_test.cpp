// The rising sound against the phones' own: a fixture made with java.util.Random by
// java/RiserOracle.java ("java java/RiserOracle.java 22050 1000 1234").
#include "stage/riser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace palimbrosa::stage {
namespace riser_test {

TEST(Riser, MatchesThePhonesSoundWithinOneStep) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/riser_22050_1000_1234.txt");
  ASSERT_TRUE(in) << "the fixture is missing";
  std::vector<int> java;
  for (int v; in >> v;)
    java.push_back(v);

  // The arguments are rate, length in ms and seed: 22050 × 1000 / 1000 gives 22050 samples. Both
  // sizes are asserted before the loop, which indexes the two lists together.
  const std::vector<int16_t> ours = Riser(22050, 1000, 1234);
  ASSERT_EQ(ours.size(), 22050u);
  ASSERT_EQ(java.size(), ours.size());
  EXPECT_EQ(ours.front(), 0);
  int loudest = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    ASSERT_LE(std::abs(ours[i] - java[i]), 1) << "sample " << i;
    loudest = std::max(loudest, std::abs(int(ours[i])));
  }
  // 6553 is a fifth of the 16-bit peak, 32767 / 5 rounded down.
  EXPECT_LE(loudest, 6553);
  EXPECT_GT(loudest, 1000) << "the sound is all but silent";
}

TEST(Riser, NothingForLessThanOneSample) {
  EXPECT_TRUE(Riser(22050, 0, 1).empty());
  // Half a sample, 500 × 1 / 1000, is rounded down to none, while a rate of 1000 gives exactly
  // one.
  EXPECT_TRUE(Riser(500, 1, 1).empty());
  EXPECT_EQ(Riser(1000, 1, 1).size(), 1u);
}

}  // namespace riser_test
}  // namespace palimbrosa::stage
