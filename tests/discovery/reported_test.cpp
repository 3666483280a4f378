// The finds a scan keeps when made-up ones crowd in.
#include "discovery/reported.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palimbrosa::discovery {
namespace reported_test {

TEST(ReportedBook, ConfirmedFindsStayAndUnconfirmedOnesMakeRoomOldestFirst) {
  using V = reportedBook::Verdict;
  reportedBook b(3);
  struct Step {
    const char* ip;
    bool confirmed;
    V want;
  } steps[] = {
      {"d1", false, V::New},      {"d2", false, V::New},   {"h1", true, V::New},
      {"d1", false, V::Known},    {"h1", false, V::Known},  // found again: no news
      {"p1", false, V::New},                                // d1 makes room
      {"d2", true, V::Confirmed},                           // answers a hello later
      {"h2", true, V::New},                                 // p1 makes room
      {"d1", false, V::Full},     {"h3", true, V::Full},    // only confirmed finds left
      {"d2", true, V::Known},
  };
  for (const Step& s : steps)
    EXPECT_EQ(b.take(s.ip, s.confirmed), s.want) << s.ip << (s.confirmed ? " confirmed" : "");
  std::vector<std::string> kept;
  for (const char* ip : {"d1", "d2", "h1", "p1", "h2", "h3"})
    if (b.has(ip)) kept.push_back(ip);
  EXPECT_EQ(kept, (std::vector<std::string>{"d2", "h1", "h2"}));
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.take("d1", false), V::New);
}

}  // namespace reported_test
}  // namespace palimbrosa::discovery
