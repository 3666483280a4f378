// A member's crate tracks between whole programs, each in a network namespace of its own: the
// member adds files through its file dialog, plays and queues them, and every other device
// copies them from its file server before they play.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "lab.h"

namespace palimbrosa::e2e {
namespace sharing_test {

using wire::Object;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool member(Peer& p, size_t n) {
  return p
      .waitMsg("party",
               [n](const Object& o) {
                 const wire::List* l = wire::OptArray(&o, "members");
                 return wire::OptBool(&o, "connected", false) && l && l->size() == n;
               })
      .has_value();
}

// The device copied the file: fetching, then ready, and the page told where it is.
void copied(Peer& p, const std::string& id) {
  auto on = [&](const std::string& st) {
    return [&id, st](const Object& o) {
      return Peer::text(o, "fileId") == id && Peer::text(o, "st") == st;
    };
  };
  EXPECT_TRUE(p.waitMsg("djFile", on("fetching"))) << p.dump();
  EXPECT_TRUE(p.waitMsg("djFile", on("ready"))) << p.dump();
  EXPECT_TRUE(p.waitMsg("fileUrl", [&](const Object& o) {
    return Peer::text(o, "fileId") == id && !Peer::text(o, "url").empty();
  })) << p.dump();
}

TEST(SharingE2E, AMembersCrateTracksAreCopiedByEveryOtherDevice) {
  Lab lab(3);
  NEED_LAB(lab);
  const std::string aDir = lab.nextDataDir("Alice");
  Peer& a = lab.start(1, "Alice");
  const std::string bDir = lab.nextDataDir("Bob");
  Peer& b = lab.start(2, "Bob");
  const std::string cDir = lab.nextDataDir("Cleo");
  Peer& c = lab.start(3, "Cleo");
  readyId(a);
  const std::string bId = readyId(b);
  readyId(c);
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  c.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(member(b, 3)) << b.dump();
  ASSERT_TRUE(member(c, 3)) << c.dump();
  a.send({{"m", "setMaster"}, {"id", bId}});
  ASSERT_TRUE(b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == bId; }));

  // Bob picks two files in his file dialog.
  const std::string one = bDir + "-one.wav", two = bDir + "-two.wav";
  for (const auto& [path, hz] : {std::pair{one, 440}, std::pair{two, 660}})
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 '" + path + "' synth 0.5 sine " +
                           std::to_string(hz) + " 2>/dev/null")
                              .c_str()),
              0);
  b.send({{"m", "djAddFiles"}});
  ASSERT_TRUE(b.waitMsg("@shell", [](const Object& o) { return Peer::text(o, "op") == "pick"; }));
  b.send({{"m", "@pick"}, {"paths", wire::List{one, two}}});
  auto crate = b.waitMsg("dj", [](const Object& o) {
    const wire::List* l = wire::OptArray(&o, "crate");
    return l && l->size() == 2;
  });
  ASSERT_TRUE(crate) << b.dump();
  const wire::List& rows = crate->at("crate").list();
  const std::string first = wire::OptString(rows[0].ifObject(), "id", "");
  const std::string second = wire::OptString(rows[1].ifObject(), "id", "");

  b.send({{"m", "djPlay"}, {"id", first}});
  copied(a, first);
  copied(c, first);
  const std::string bytes = readAll(one);
  EXPECT_EQ(readAll(aDir + "/media/" + first + ".wav"), bytes);
  EXPECT_EQ(readAll(cDir + "/media/" + first + ".wav"), bytes);

  // Queue-all queues the second, which every other device copies ahead.
  b.send({{"m", "djQueueAll"}});
  copied(a, second);
  copied(c, second);
  EXPECT_EQ(readAll(cDir + "/media/" + second + ".wav"), readAll(two));

  // Once Bob leaves, nothing of his is servable: his file server's port refuses.
  auto st = a.waitMsg("state", [&](const Object& o) {
    const Object* s = wire::OptObject(&o, "state");
    return s && wire::OptString(s, "fileId", "") == first;
  });
  ASSERT_TRUE(st);
  const int64_t port = wire::OptInt64(wire::OptObject(&*st, "state"), "srvPort", 0);
  const std::string dial =
      "bash -c 'exec 3<>/dev/tcp/" + Lab::ip(2) + "/" + std::to_string(port) + "'";
  ASSERT_TRUE(lab.in(1, dial)) << "Bob's server did not answer while he was in the party";
  b.send({{"m", "leaveParty"}});
  bool refused = false;
  for (int i = 0; i < 100 && !refused; i++) {
    refused = !lab.in(1, dial);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(refused);
}

}  // namespace sharing_test
}  // namespace palimbrosa::e2e
