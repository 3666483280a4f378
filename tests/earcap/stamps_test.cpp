// Dating a stream's fragments on one line through the jitter of the server's timing reports.
#include "earcap/stamps.h"

#include <gtest/gtest.h>

namespace palimbrosa::earcap::detail {
namespace stamps_test {

constexpr int64_t kBps = 100'000;  // 50 kHz 16-bit mono
constexpr int64_t kFrag = 100;     // bytes: 0.5 ms, 5000 units of 100 ns
constexpr int64_t kT0q = 10'000'000;

// Each report's jitter, in 100-ns units, cycling; the true line is time = index * 100.
constexpr int64_t kJitter[] = {0, 15'000, 4'000, 20'000, 9'000};

TEST(StampLine, ConsecutiveFragmentsFallOnConsecutiveSlotsFromTheMedianOfTheLeadIn) {
  stampLine line(kBps, kT0q);
  uint64_t report = 0;
  int64_t last = 0;
  for (int64_t index = 0; index < 600'000; index += kFrag) {
    if (index % 1000 == 0) report++;  // a new report every 5 ms
    const int64_t raw = index * 100 + kJitter[report % 5];
    last = line.stamp(index, kFrag, raw, report);
    if (line.holding()) {
      EXPECT_EQ(last - (index - kFrag) * 100, 9'000 + kFrag * 100) << index;
    }
  }
  EXPECT_TRUE(line.holding());
  EXPECT_EQ(last, 599'900 * 100 + 9'000);  // the median of the jitters
}

TEST(StampLine, OnlyAJumpSeenOnThreeReportsInARowMovesTheLine) {
  stampLine line(kBps, 0);
  EXPECT_EQ(line.stamp(0, kFrag, 5'000'000, 1), 5'000'000);
  EXPECT_TRUE(line.holding());
  const struct {
    int64_t off;  // the report's distance from the held line, 100-ns units
    int64_t moved;
  } steps[] = {
      {190'000, 0},  // 19 ms: within the jitter
      {250'000, 0},  // a lone stray
      {-3'000, 0},
      {210'000, 0},  // three strays in a row, one of them the other way: the line does not
      {230'000, 0},  // move before the third
      {220'000, 220'000},
      {220'000 + 190'000, 220'000},  // the moved line holds
  };
  int64_t index = 0;
  uint64_t report = 1;
  for (const auto& s : steps) {
    index += kFrag;
    report++;
    const int64_t onLine = 5'000'000 + index * 100;
    EXPECT_EQ(line.stamp(index, kFrag, onLine + s.off, report), onLine + s.moved) << s.off;
  }
}

}  // namespace stamps_test
}  // namespace palimbrosa::earcap::detail
