#include "partyvol/partyvol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"

namespace palimbrosa::partyvol {
namespace partyvol_test {

TEST(ApplyPC, FollowsTheDecibelCurve) {
  struct Case {
    int64_t from, to, own, want;
  };
  const Case cases[] = {
      {50, 57, 40, 57},   // 3 dB up
      {50, 43, 40, 28},   // 3 dB down
      {50, 57, 0, 1},     // silence starts from 10^-0.15
      {50, 51, 0, 1},     // the smallest step still moves it
      {50, 49, 1, 0},     // a step that rounds back to own moves one down
      {50, 51, 100, 100}, // never above 100
      {100, 50, 50, 4},
      {20, 21, 10, 11},
      {21, 20, 10, 9},
      {0, 10, 50, 82},
      {60, 60, 70, 70},   // no change
      {-1, 30, 80, 30},   // the previous level unknown: the linear rule
      {30, 0, 80, 0},     // party volume 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyPC(c.from, c.to, c.own), c.want)
        << c.from << " -> " << c.to << ", own " << c.own;
  }
}

TEST(ApplyPC, AHugeChangeStaysWithinTheScale) {
  EXPECT_EQ(ApplyPC(0, std::numeric_limits<int64_t>::max(), 50), 100);
  EXPECT_EQ(ApplyPC(std::numeric_limits<int64_t>::max(), 1, 50), 0);
}

// The phones' int arithmetic wraps and their float rounds at 24 bits; Apply must give exactly
// what Java gives, also where the products leave the 32-bit range.
TEST(Apply, MatchesJavaIntAndFloatArithmetic) {
  jrt::testing::JavaOracle oracle("java", std::string(REPO_ROOT) +
                                         "/tests/partyvol/java/PartyVolOracle.java");
  ASSERT_EQ(oracle.error(), "");
  std::mt19937_64 rng(20261215);
  auto pick = [&rng]() -> int32_t {
    switch (rng() % 5) {
      case 0:
        return static_cast<int32_t>(rng() % 203) - 2;  // the everyday range
      case 1:
        return static_cast<int32_t>(static_cast<uint32_t>(rng()));  // anything
      case 2: {
        int32_t edges[] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                           46341, -46341, 21474836, 16777217, 0, -1, 1, 100};
        int64_t near = int64_t{edges[rng() % std::size(edges)]} + int64_t(rng() % 3) - 1;
        return static_cast<int32_t>(static_cast<uint32_t>(near));  // wraps at the ends
      }
      case 3:
        return static_cast<int32_t>(rng() % 2000000) - 1000000;
      default:
        return static_cast<int32_t>(rng() % 200000000);  // float loses the last digits
    }
  };
  std::vector<std::string> requests;
  std::vector<int32_t> got;
  for (int i = 0; i < 20000; ++i) {
    int32_t from = pick(), to = pick(), own = pick(), max = pick();
    if (i % 4 == 0) from = to;
    requests.push_back("apply " + std::to_string(from) + " " + std::to_string(to) + " " +
                       std::to_string(own) + " " + std::to_string(max));
    got.push_back(Apply(from, to, own, max));
  }
  std::vector<std::string> answers = oracle.Ask(requests);
  ASSERT_EQ(oracle.error(), "");
  ASSERT_EQ(answers.size(), requests.size());
  int wrong = 0;
  for (size_t i = 0; i < answers.size() && wrong < 10; ++i) {
    if (answers[i] != std::to_string(got[i])) {
      ++wrong;
      ADD_FAILURE() << requests[i] << ": Java " << answers[i] << ", here " << got[i];
    }
  }
}

}  // namespace partyvol_test
}  // namespace palimbrosa::partyvol
