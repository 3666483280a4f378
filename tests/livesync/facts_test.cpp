// The round report's facts header, the campaign's verdicts on it, and the ear-tune judge.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "livesync/eartune.h"
#include "livesync/facts.h"

namespace palimbrosa::livesync {
namespace facts_test {

// Expected for both gap and residual when no header could be read. A header can also carry this
// very number, so heard == -1, not the gap, marks an unreadable report.
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

// The marker byte stands in its own literal because a hex escape swallows all hex digits that
// follow: "\x023" would be a single escape, not the marker and a 3. A false voided flag is written
// as no seventh field at all, while true adds ",1".
TEST(Facts, HeaderLines) {
  EXPECT_EQ(SyncFactsLineV(3, 1, 42, 1, 1, 57, false),
            "\x02"
            "3,1,42,1,1,57\n");
  EXPECT_EQ(SyncFactsLineV(3, 1, 42, 1, 1, 57, true),
            "\x02"
            "3,1,42,1,1,57,1\n");
  EXPECT_EQ(SyncFactsLine(0, 0, -5, 0, 2, 9),
            "\x02"
            "0,0,-5,0,2,9\n");
  EXPECT_EQ(SyncFactsVoidedLine(),
            "\x02"
            "0,0,0,0,0,0,1\n");
  const SyncFacts back = ParseSyncFacts(SyncFactsLineV(3, 1, 42, 1, 1, 57, false) + "Kitchen: ok");
  EXPECT_EQ(back.heard, 3);
  EXPECT_EQ(back.moved, 1);
  EXPECT_EQ(back.gap, 42);
  EXPECT_EQ(back.held, 1);
  EXPECT_EQ(back.inPlace, 1);
  EXPECT_EQ(back.residual, 57);
  EXPECT_FALSE(back.voided);
  EXPECT_EQ(back.text, "Kitchen: ok");
}

TEST(Facts, Parsing) {
  struct Case {
    std::string report;
    int32_t heard, moved;
    int64_t gap;
    int32_t held, inPlace;
    int64_t residual;
    bool voided;
    std::string text;
  };
  // Under five fields, held is worked out as heard minus moved and residual copies the gap:
  // "2,1,30" gives 2 - 1 = 1 and 30, and a lone fourth field does not change that. One bad number
  // among the first six refuses the whole header, yet the text after its line feed is kept. The
  // voided field is compared as trimmed text, so " 1 " counts and "01" does not.
  const Case cases[] = {
      {"\x02"
       "2,1,30\nx",
       2, 1, 30, 1, 0, 30, false, "x"},  // an older, shorter header
      {"\x02"
       "1,3,30\n",
       1, 3, 30, 0, 0, 30, false, ""},  // held never below 0
      {"\x02"
       "2,1,30,0\nx",
       2, 1, 30, 1, 0, 30, false, "x"},
      {"\x02"
       "3,1,42,1,1,57, 1 \ny",
       3, 1, 42, 1, 1, 57, true, "y"},
      {"\x02"
       "3,1,42,1,1,57,01\n",
       3, 1, 42, 1, 1, 57, false, ""},
      {"\x02"
       "3,1,42,1,1,57,2\n",
       3, 1, 42, 1, 1, 57, false, ""},
      {"\x02"
       " +5 ,0,7\n",
       5, 0, 7, 5, 0, 7, false, ""},
      {"\x02"
       "5.0,0,7\nz",
       -1, -1, kUnknown, 0, 0, kUnknown, false, "z"},
      {"\x02"
       "3,1,42,1,x,57\nz",
       -1, -1, kUnknown, 0, 0, kUnknown, false, "z"},
      {"\x02"
       "3,1\nz",
       -1, -1, kUnknown, 0, 0, kUnknown, false, "z"},
      {"\x02"
       "2147483648,0,1\n",
       -1, -1, kUnknown, 0, 0, kUnknown, false, ""},
      {"\x02"
       "1,0,9223372036854775807\n",
       1, 0, kUnknown, 1, 0, kUnknown, false, ""},
      {"\x02"
       "no line feed",
       -1, -1, kUnknown, 0, 0, kUnknown, false, "no line feed"},
      {"\x02\nafter", -1, -1, kUnknown, 0, 0, kUnknown, false, "\nafter"},
      {"\x01"
       "listening again",
       -1, -1, kUnknown, 0, 0, kUnknown, false,
       "\x01"
       "listening again"},
      {"plain text", -1, -1, kUnknown, 0, 0, kUnknown, false, "plain text"},
      {"\x02", -1, -1, kUnknown, 0, 0, kUnknown, false, "\x02"},
  };
  for (const Case& c : cases) {
    const SyncFacts f = ParseSyncFacts(c.report);
    const std::string where = "report \"" + c.report + "\"";
    EXPECT_EQ(f.heard, c.heard) << where;
    EXPECT_EQ(f.moved, c.moved) << where;
    EXPECT_EQ(f.gap, c.gap) << where;
    EXPECT_EQ(f.held, c.held) << where;
    EXPECT_EQ(f.inPlace, c.inPlace) << where;
    EXPECT_EQ(f.residual, c.residual) << where;
    EXPECT_EQ(f.voided, c.voided) << where;
    EXPECT_EQ(f.text, c.text) << where;
  }
}

// The facts go through the written line and back, so the verdicts are tried on what a reader would
// hold. A gap of 40 still converges and 41 does not, and one moved or held device is enough to
// prevent it.
TEST(Facts, CampaignVerdicts) {
  const auto facts = [](int32_t heard, int32_t moved, int64_t gap, int32_t held) {
    return ParseSyncFacts(SyncFactsLine(heard, moved, gap, held, 0, gap));
  };
  EXPECT_TRUE(facts(2, 0, 40, 0).Converged());
  EXPECT_FALSE(facts(2, 0, 41, 0).Converged());
  EXPECT_FALSE(facts(2, 1, 10, 0).Converged());
  EXPECT_FALSE(facts(2, 0, 10, 1).Converged());
  EXPECT_FALSE(facts(0, 0, 0, 0).Converged());
  EXPECT_FALSE(ParseSyncFacts("plain").Heard());

  EXPECT_EQ(facts(2, 0, 10, 0).Next(40, 400000, 9), 0);  // settled wins
  EXPECT_EQ(facts(2, 1, 90, 0).Next(30, 0, 0), 3);       // out of rounds
  EXPECT_EQ(facts(2, 1, 90, 0).Next(29, 300000, 0), 3);  // out of time
  EXPECT_EQ(facts(2, 1, 90, 0).Next(29, 299999, 8), 1);
  // The third argument counts only when nothing was heard: 7 still allows another try and 8 ends
  // it, whereas the case above passes 8 with two heard and goes on.
  EXPECT_EQ(facts(0, 0, 0, 0).Next(3, 1000, 7), 2);
  EXPECT_EQ(facts(0, 0, 0, 0).Next(3, 1000, 8), 3);
}

// Clamping rounds to the nearest multiple of 5 and then limits to 20 either way, so 7 gives 5, 8
// gives 10 and 25 gives 20.
TEST(EarTune, ClampAndJudge) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},   {2, 0},   {3, 5},   {-2, 0},  {-3, -5},   {7, 5},     {8, 10},
      {17, 15}, {18, 20}, {20, 20}, {25, 20}, {-22, -20}, {-18, -20}, {-17, -15},
  };
  for (const auto& [fine, clamped] : cases)
    EXPECT_EQ(EarTuneClamp(fine), clamped) << fine;
  // Each tune is clamped before the difference is taken: 40 + 10 - (-5) = 55, where the raw values
  // would give 51.
  EXPECT_EQ(EarTuneJudge(40, 8, -3), 55);
  EXPECT_EQ(EarTuneJudge(-500, -25, 25), -540);
}

}  // namespace facts_test
}  // namespace palimbrosa::livesync
