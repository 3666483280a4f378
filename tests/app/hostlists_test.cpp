// What a host's lists can make of this PC as a member: a hostile host's line of tens of thousands
// of empty entries gives the page no more members and queue items than a party can hold.
#include <gtest/gtest.h>

#include "../wire/empties.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace hostlists_test {

using testing::eventually;
using wire::testing::EmptiesLine;
using wire::testing::kLineOfEmpties;

size_t listed(const wire::Object& view, const char* key) {
  return view.at(key).list().size();
}

TEST(HostLists, A196KbLineOfEmptyEntriesGivesAtMost64MembersAnd80QueueItems) {
  volumetest::Welcomed f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(eventually([&] { return listed(f.lastParty(), "members") == 2; }));
  const std::string members = EmptiesLine("members", "{}", kLineOfEmpties);
  EXPECT_GT(members.size(), 196000u);
  f.host.writeRaw(members);
  EXPECT_TRUE(eventually([&] { return listed(f.lastParty(), "members") == 64; }));
  f.host.writeRaw(EmptiesLine("queue", "{}", kLineOfEmpties));
  EXPECT_TRUE(eventually([&] { return listed(f.lastParty(), "queue") == 80; }));
  EXPECT_EQ(listed(f.lastParty(), "members"), 64u);
}

}  // namespace hostlists_test
}  // namespace palimbrosa::app
