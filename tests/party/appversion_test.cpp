/*
 * Runs AvAtLeast over pairs of version texts, each with the answer it must give.
 */
#include "party/appversion.h"

#include <gtest/gtest.h>

namespace palimbrosa::party {
namespace appversion_test {

// Parts compare as numbers, so 6.61.10 passes 6.61.2, and a missing part counts as 0. An
// unreadable have fails, while an unreadable want passes.
TEST(AppVersion, ComparesPartByPart) {
  struct Case {
    const char* have;
    const char* want;
    bool atLeast;
  } cases[] = {
      {"6.61.10", "6.61.2", true}, {"6.61", "6.61.0", true},   {"6.61", "6.61.2", false},
      {"6.6a", "6.6", false},      {"", "6.61.2", false},      {"7", "", true},
      {"6.61.2", "6.61.2", true},  {"6.60.99", "6.61", false}, {"1.2.3.4.5.6.7", "1", false},
      {"6..1", "6", false},        {"6.1.", "6", false},       {"1000001", "1", false},
      {"1000000", "999999", true}, {"7", "x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AvAtLeast(c.have, c.want), c.atLeast) << c.have << " " << c.want;
}

}  // namespace appversion_test
}  // namespace palimbrosa::party
