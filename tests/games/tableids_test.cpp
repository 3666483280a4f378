/*
 * Checks the ids a TableIds makes: six characters drawn through the scripted source, then that
 * object's own count of ids in base 36.
 */
#include "games/tableids.h"

#include <gtest/gtest.h>

#include <string>

#include "scripted_rand.h"

namespace palimbrosa::games {
namespace tableids_test {

TEST(TableIds, SixDrawnCharactersThenTheCountInBase36) {
  testing::ScriptedRand rand({10, 11, 12, 35, 0, 9});
  TableIds ids(rand);
  std::string id;
  struct Case {
    int nth;
    std::string want;
  };
  // The count is not padded: 35 is "z", 36 is "10", 1295 is 35 * 36 + 35 or "zz", and 1296 takes a
  // third digit.
  const Case cases[] = {
      {1, "abcz091"},   {2, "abcz092"},   {10, "abcz09a"},    {35, "abcz09z"},
      {36, "abcz0910"}, {37, "abcz0911"}, {1295, "abcz09zz"}, {1296, "abcz09100"},
  };
  int made = 0;
  for (const Case& c : cases) {
    while (made < c.nth) {
      id = ids.newID();
      ++made;
    }
    EXPECT_EQ(id, c.want) << "id " << c.nth;
  }
  // The prefix is drawn afresh for every id, six draws below 36 each; it stays "abcz09" because
  // the six-value script starts over.
  EXPECT_EQ(rand.bounds, std::vector<int32_t>(6 * 1296, 36));
}

TEST(TableIds, EachHubCountsItsOwnTables) {
  testing::ScriptedRand rand({0});
  TableIds first(rand);
  TableIds second(rand);
  EXPECT_EQ(first.newID(), "0000001");
  EXPECT_EQ(first.newID(), "0000002");
  EXPECT_EQ(second.newID(), "0000001");
}

}  // namespace tableids_test
}  // namespace palimbrosa::games
