// The ears' verdicts: who is faint against the liveliest other ear that is fresh enough to
// compare, from each device's last windows.
#include "livesync/ears.h"

#include <gtest/gtest.h>

namespace palimbrosa::livesync {
namespace ears_test {

constexpr int64_t kNow = 10'000'000;

// n windows of liveliness live, the latest at `last`, one second apart.
std::vector<EarWin> wins(int n, double live, int64_t last = kNow) {
  std::vector<EarWin> out;
  for (int i = n - 1; i >= 0; i--) out.push_back({last - i * 1000, live});
  return out;
}

TEST(Ears, VerdictsAgainstTheBestOtherEar) {
  struct Case {
    const char* name;
    EarBook ears;
    bool faint;        // of "me"
    std::string best;  // "me"'s BestID
    int n;
  };
  const Case cases[] = {
      {"0.2 against 0.5: faint", {{"me", wins(3, 0.2)}, {"b", wins(3, 0.5)}}, true, "b", 3},
      {"0.3 against 0.5: not faint", {{"me", wins(3, 0.3)}, {"b", wins(3, 0.5)}}, false, "b", 3},
      {"two windows of mine: never faint", {{"me", wins(2, 0.1)}, {"b", wins(3, 0.5)}}, false, "b",
       2},
      {"an ear of two windows is no best", {{"me", wins(3, 0.1)}, {"b", wins(2, 0.9)}}, false, "",
       3},
      {"a best 61 s behind does not compare",
       {{"me", wins(3, 0.1)}, {"b", wins(3, 0.9, kNow - 61000)}}, false, "", 3},
      {"a best 60 s behind does", {{"me", wins(3, 0.1)}, {"b", wins(3, 0.9, kNow - 60000)}}, true,
       "b", 3},
      {"equal medians: the smaller id",
       {{"me", wins(3, 0.1)}, {"z", wins(3, 0.9)}, {"c", wins(3, 0.9)}}, true, "c", 3},
      {"windows past ten minutes do not count",
       {{"me", wins(3, 0.1, kNow - 600001)}, {"b", wins(3, 0.9)}}, false, "b", 0},
  };
  for (const Case& c : cases) {
    const EarVerdicts v = EarJudge(c.ears, kNow);
    const EarVerdict& me = v.at("me");
    EXPECT_EQ(me.Faint, c.faint) << c.name;
    EXPECT_EQ(me.BestID, c.best) << c.name;
    EXPECT_EQ(me.N, c.n) << c.name;
  }
}

TEST(Ears, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwo) {
  std::vector<EarWin> w{{kNow, 0.1}, {kNow, 0.4}, {kNow, 0.2}, {kNow, 0.9}};
  const auto [n, m] = EarMedian(w, kNow);
  EXPECT_EQ(n, 4);
  EXPECT_DOUBLE_EQ(m, 0.3);
  std::vector<EarWin> kept;
  for (int i = 0; i < 7; i++) EarKeep(kept, {i, 0});
  ASSERT_EQ(kept.size(), kEarWinsKept);
  EXPECT_EQ(kept.front().At, 2);
}

}  // namespace ears_test
}  // namespace palimbrosa::livesync
