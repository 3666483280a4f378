// The roster is constant data: reading it and picking a bot allocate nothing, which every
// allocation of this test binary being counted shows.
#include "games/roster.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../counting_new.h"
#include "jrt/text.h"
#include "scripted_rand.h"

namespace palimbrosa::games {
namespace roster_test {

TEST(Roster, LevelTags) {
  struct Case {
    int level;
    std::string_view tag;
  };
  // Levels below 1 have no tag, 1 to 10 show their number, 11 is SSS and everything above it adds
  // the crown, up to the ends of the int range.
  const Case cases[] = {
      {0, ""},     {-3, ""},     {1, "1"},     {7, "7"},        {10, "10"},
      {11, "SSS"}, {12, "SSS👑"}, {40, "SSS👑"}, {INT32_MIN, ""}, {INT32_MAX, "SSS👑"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LevelTag(c.level), c.tag) << c.level;
}

TEST(Roster, TeamBotsInLevelOrderWithIdsFromTheirNamesAndZeboApart) {
  ASSERT_EQ(TeamBots().size(), 10u);
  int level = 0;
  // Counting up from 0 requires the levels to be 1 to 10 without a gap. The lookups are compared
  // by address, so they must return the roster's own entry and not an equal copy.
  for (const Bot& bot : TeamBots()) {
    SCOPED_TRACE(bot.Name);
    EXPECT_EQ(bot.Level, ++level);
    EXPECT_EQ(bot.ID, "~" + jrt::ToLower(bot.Name));
    EXPECT_FALSE(bot.Zebo());
    EXPECT_EQ(BotById(bot.ID), &bot);
    EXPECT_EQ(BotAtLevel(bot.Level), &bot);
    // A caption comes from the string table's row or from the desk word, never both.
    EXPECT_EQ(bot.Role == -1, !bot.Desk.empty());
  }
  const Bot& zebo = ZeboBot();
  EXPECT_EQ(zebo.ID, "~zebo");
  EXPECT_EQ(zebo.Level, 11);
  EXPECT_TRUE(zebo.Zebo());
  EXPECT_EQ(zebo.Label(), "🐲 ZEBO");
  EXPECT_EQ(BotById("~zebo"), &zebo);
  EXPECT_EQ(BotAtLevel(11), &zebo);
  EXPECT_EQ(TeamBots()[0].Label(), "🐸 Hopper");
  for (int none : {0, 12, -1})
    EXPECT_EQ(BotAtLevel(none), nullptr) << none;
  // The lookup by id is exact: a missing tilde, a capital letter or a trailing space finds
  // nothing.
  for (const char* none : {"", "~", "hopper", "~Hopper", "~hopper "})
    EXPECT_EQ(BotById(none), nullptr) << none;
}

// The levels of three picks from a source answering 0, 1 and 2.
std::vector<int> ThreePicks(const std::vector<std::string>& seated, int level) {
  testing::ScriptedRand rand({0, 1, 2});
  std::vector<int> levels;
  for (int i = 0; i < 3; ++i) {
    const Bot* bot = pickNear(seated, level, rand);
    // 0 can stand for "no bot" because the levels begin at 1.
    levels.push_back(bot == nullptr ? 0 : bot->Level);
  }
  return levels;
}

TEST(Roster, PickNearTakesOneOfTheThreeNearestFreeBots) {
  std::vector<std::string> allTen;
  for (const Bot& bot : TeamBots())
    allTen.emplace_back(bot.ID);
  struct Case {
    const char* what;
    std::vector<std::string> seated;
    int level;
    std::vector<int> levels;
  };
  // Candidates are ordered by distance, the lower level first on a tie. With 5 seated, level 5
  // offers 4 and 6 at distance 1, then 3 before 7 at distance 2. Levels outside 1 to 10 are
  // clamped first, and ids of people or of Zebo take nothing away. With two free, the answer 2
  // comes round to the first again.
  const Case cases[] = {
      {"level 5", {}, 5, {5, 4, 6}},
      {"level 10", {}, 10, {10, 9, 8}},
      {"level 1", {}, 1, {1, 2, 3}},
      {"level 15 as 10", {}, 15, {10, 9, 8}},
      {"level 0 as 1", {}, 0, {1, 2, 3}},
      {"9 and 10 seated, level 10", {"~waddle", "~honey"}, 10, {8, 7, 6}},
      {"5 seated among people, level 5", {"pc-1", "~nibbles", "~zebo"}, 5, {4, 6, 3}},
      {"two free", {allTen.begin() + 2, allTen.end()}, 9, {2, 1, 2}},
      {"all ten seated", allTen, 5, {0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreePicks(c.seated, c.level), c.levels) << c.what;
}

TEST(Roster, PickNearDrawsAmongAsManyAsItOffers) {
  testing::ScriptedRand rand({0});
  const std::vector<std::string> nine = {"~hopper",  "~clover", "~bamboo", "~dozy",  "~nibbles",
                                         "~sparkle", "~bandit", "~rusty",  "~waddle"};
  pickNear({}, 5, rand);
  pickNear(std::vector<std::string>(nine.begin() + 1, nine.end()), 5, rand);
  pickNear(nine, 5, rand);
  // An empty table offers three bots. With eight seated only ~hopper and ~honey are free, and with
  // nine only ~honey, yet the source is still asked, with bound 1.
  EXPECT_EQ(rand.bounds, (std::vector<int32_t>{3, 2, 1}));
}

TEST(Roster, PicksFromTheSystemSourceSpreadOverTheThree) {
  SecureRand rand;
  std::map<int, int> byLevel;
  for (int i = 0; i < 3000; ++i)
    byLevel[pickNear({}, 5, rand)->Level]++;
  // The size is checked before the loop because operator[] would add a missing level. Each level
  // expects 1000 of the 3000 picks with a standard deviation of about 26, so 850 lies nearly six
  // deviations below.
  ASSERT_EQ(byLevel.size(), 3u);
  for (int level : {4, 5, 6})
    EXPECT_GE(byLevel[level], 850) << level;
}

TEST(Roster, ReadingAndPickingAllocateNothing) {
  const std::vector<std::string> seated = {"pc-1", "~nibbles", "~bamboo"};
  testing::ScriptedRand rand({1});
  // The scripted source records each bound it is asked for; room reserved here keeps that record
  // from allocating between the two counts. The expectations wait until after the second count for
  // the same reason.
  rand.bounds.reserve(4);
  const long before = palimbrosa::testing::AllocationCount();
  const Bot* picked = pickNear(seated, 4, rand);
  const Bot* byId = BotById("~honey");
  const Bot* byLevel = BotAtLevel(11);
  const std::string_view tag = LevelTag(12);
  const long after = palimbrosa::testing::AllocationCount();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(picked->Level, 2);  // 4, then 2 before 6 at equal distance
  EXPECT_EQ(byId->Level, 10);
  EXPECT_TRUE(byLevel->Zebo());
  EXPECT_EQ(tag, "SSS👑");
}

}  // namespace roster_test
}  // namespace palimbrosa::games
