// The party's network health between whole programs: both PCs report their link, both pages
// get the host's view, and the master's rest and show-yourself reach the member.
#include <gtest/gtest.h>

#include "lab.h"

namespace palimbrosa::e2e {
namespace net_test {

using wire::Object;

std::string readyIdOf(Peer& p) {
  p.send({{"m", "ready"}});
  auto init = p.waitMsg("init", [](const Object&) { return true; });
  return init ? Peer::text(*init, "myId") : "";
}

// A party view whose "nets" rows hold both ids, each on a 10 Gbit/s cable.
std::function<bool(const Object&)> netsOfBoth(const std::string& a, const std::string& b) {
  return [=](const Object& o) {
    auto nets = o.find("nets");
    const Object* v = nets == o.end() ? nullptr : nets->second.ifObject();
    auto rows = v ? v->find("m") : o.end();
    if (!v || rows == v->end() || !rows->second.isList()) return false;
    int seen = 0;
    for (const wire::Value& r : rows->second.list()) {
      const Object* row = r.ifObject();
      if (!row) continue;
      const std::string id = Peer::text(*row, "id");
      if ((id == a || id == b) && wire::OptInt(row, "tr", -1) == 3 &&
          wire::OptInt(row, "ls", -1) == 10000)
        seen++;
    }
    return seen == 2;
  };
}

TEST(PartyNetE2E, ViewsRestAndIdent) {
  Lab lab(2);
  ASSERT_TRUE(lab.ok()) << "could not make network namespaces (this test needs root and ip(8))";
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  const std::string idA = readyIdOf(a);
  const std::string idB = readyIdOf(b);
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());

  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});

  EXPECT_TRUE(a.waitMsg("party", netsOfBoth(idA, idB))) << a.dump();
  EXPECT_TRUE(b.waitMsg("party", netsOfBoth(idA, idB))) << b.dump();

  a.send({{"m", "netRest"}, {"id", idB}});
  EXPECT_TRUE(b.waitLog("😴 this PC RESTS — by the master ")) << b.dump();
  a.send({{"m", "netIdent"}, {"id", idB}});
  EXPECT_TRUE(b.waitMsg("@shell", [](const Object& o) { return Peer::text(o, "op") == "flash"; }))
      << b.dump();
}

}  // namespace net_test
}  // namespace palimbrosa::e2e
