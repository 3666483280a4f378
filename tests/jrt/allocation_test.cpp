// The text routines on the party line's hot path must not allocate for ASCII or for texts
// already short enough. Every allocation of this test binary is counted to show it.
#include <gtest/gtest.h>

#include <string>

#include "../counting_new.h"
#include "jrt/text.h"

namespace palimbrosa::jrt {
namespace allocation_test {

TEST(NoAllocation, LenTrimCompareAndShortTruncate) {
  const std::string line(300, 'x');
  const std::string padded = "  \t" + line + "\n";
  const std::string other = line + "y";
  const std::string name = "Kitchen";
  const std::string longer = "Living room speaker";
  long before = palimbrosa::testing::AllocationCount();
  int len = Len(line);
  std::string_view trimmed = Trim(padded);
  int order = Compare(line, other);
  std::string same = Truncate(name, 10);  // nothing cut: the small-string buffer holds it
  std::string cut = Truncate(longer, 11);
  long after = palimbrosa::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(len, 300);
  EXPECT_EQ(trimmed.size(), 300u);
  EXPECT_LT(order, 0);
  EXPECT_EQ(same, name);
  EXPECT_EQ(cut, "Living room");
}

}  // namespace allocation_test
}  // namespace palimbrosa::jrt
