// A host solves a listening round every few seconds; once its solver has seen the round's
// envelopes it must not allocate again. Every allocation of this test binary is counted.
#include <gtest/gtest.h>

#include <string>

#include "../counting_new.h"
#include "livesync/livesync.h"

namespace palimbrosa::livesync {
namespace allocation_test {

TEST(NoAllocation, RepeatedSolves) {
  Envelopes envs;
  for (int d = 0; d < 6; ++d) {
    // Device d hears the same sound 3·d bins (15·d ms) earlier than the reference.
    std::vector<float> e(1400);
    for (size_t i = 0; i < e.size(); ++i) {
      const auto j = static_cast<uint32_t>(i + static_cast<size_t>(d) * 3);
      e[i] = static_cast<float>((j * 2654435761u >> 16) % 1000) / 1000;
    }
    envs["pc-00000000000000a" + std::to_string(d)] = e;
  }
  RoundSolver solver;
  ASSERT_EQ(solver.Solve(envs, "pc-00000000000000a0", true, 500, 0).size(), 6u);
  const long before = palimbrosa::testing::AllocationCount();
  for (int round = 0; round < 3; ++round)
    solver.Solve(envs, "pc-00000000000000a0", round % 2 == 0, 500, 0);
  EXPECT_EQ(palimbrosa::testing::AllocationCount() - before, 0);
  EXPECT_EQ(solver.Solve(envs, "pc-00000000000000a0", true, 500, 0)[1].AdjMs, -15);
}

}  // namespace allocation_test
}  // namespace palimbrosa::livesync
