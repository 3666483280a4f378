// Each level against the level two below it: ten named openings with both colours, seeded, on a
// counting clock, to the end or 200 plies.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "chess_openings.h"

namespace palimbrosa::games {
namespace chess_levels_test {

constexpr int64_t kMs = 1'000'000;

// Twenty games of level against level - 2; the stronger side's share of the points.
double Match(int level, int64_t stepNs) {
  std::vector<double> results(20);
  testing::OnTwoCores(20, [&](int g) {
    const testing::Mover strong = testing::BotMover(level, stepNs, 100 * level + g);
    const testing::Mover weak = testing::BotMover(level - 2, stepNs, 100 * level + g + 50);
    const Pos start = *PosFromFEN(testing::kOpenings[g / 2].fen);
    results[static_cast<size_t>(g)] = g % 2 == 0 ? testing::PlayOut(start, strong, weak)
                                                 : 1 - testing::PlayOut(start, weak, strong);
  });
  double points = 0;
  for (double r : results) points += r;
  return points / 20;
}

TEST(ChessLevels, EachLevelBeatsTheOneTwoBelow) {
  for (int level = 3; level <= 8; level++) {
    // 64 nodes a counted millisecond.
    const double share = Match(level, 4 * kMs);
    std::printf("level %d against %d: %.0f %%\n", level, level - 2, share * 100);
    EXPECT_GE(share, 0.7) << level;
  }
}

}  // namespace chess_levels_test
}  // namespace palimbrosa::games
