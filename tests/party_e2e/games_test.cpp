// Game lines across whole programs: two PCs and two scripted phones, each in a namespace of its
// own, in a party hosted by the first PC, whose host carries every game line between the others.
#include <gtest/gtest.h>

#include <regex>

#include "gamephone.h"
#include "lab.h"

namespace palimbrosa::e2e {
namespace games_test {

using wire::Object;

// A games picture whose players are exactly these ids, in any order.
std::function<bool(const Object&)> playersAre(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return [ids](const Object& o) {
    const wire::List* players = wire::OptArray(&o, "players");
    if (players == nullptr) return false;
    std::vector<std::string> got;
    for (const wire::Value& p : *players)
      if (const Object* player = p.ifObject()) got.push_back(wire::OptString(player, "id", ""));
    std::sort(got.begin(), got.end());
    return got == ids;
  };
}

int logsWith(Peer& p, const std::string& part) {
  int n = 0;
  for (const Object& o : p.since())
    if (Peer::text(o, "m") == "log" && Peer::text(o, "line").find(part) != std::string::npos) ++n;
  return n;
}

TEST(GamesE2E, EveryHubHearsEveryOtherThroughTheHostAndThePlainPhoneNothing) {
  Lab lab(4);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  const std::string aId = readyId(a);
  const std::string bId = readyId(b);
  ASSERT_FALSE(aId.empty() || bId.empty());

  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  GamePhone pam(lab.ns(3), Lab::ip(1), 42901, "ph-pam", "Pam", true);
  GamePhone pip(lab.ns(4), Lab::ip(1), 42901, "ph-pip", "Pip", false);
  ASSERT_TRUE(pam.ok() && pip.ok());
  ASSERT_TRUE(pam.next("welcome"));
  ASSERT_TRUE(pip.next("welcome"));

  // The phone's hub says hello before Bob comes: Alice answers it.
  pam.say({{"type", "cmd_game"}, {"g", Object{{"k", "hi"}, {"gv", 1}, {"nm", "Pam"}, {"sb", 1}}}});
  ASSERT_TRUE(pam.gameFrom(aId, "hi", true)) << "Alice's answer";

  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  auto bobsHello = pam.gameFrom(bId, "hi", false);
  ASSERT_TRUE(bobsHello) << b.dump();
  pam.say({{"type", "cmd_game"},
           {"to", wire::List{bId}},
           {"g", Object{{"k", "hi"}, {"nm", "Pam"}, {"sb", 0}, {"r", 1}}}});

  EXPECT_TRUE(a.waitMsg("games", playersAre({aId, bId, "ph-pam"}))) << a.dump();
  EXPECT_TRUE(b.waitMsg("games", playersAre({aId, bId, "ph-pam"}))) << b.dump();
  // Nobody said hello twice: the phone hears nothing more of either hub.
  EXPECT_FALSE(pam.next("game", nullptr, std::chrono::seconds(2)));

  // A burst past the phone's ration: one note on the host, not a word to the phone.
  for (int i = 0; i < 30; ++i)
    pam.say({{"type", "cmd_game"}, {"g", Object{{"k", "zz"}, {"n", i}}}});
  EXPECT_TRUE(a.waitLog("🎲 games: not carried — ")) << a.dump();
  EXPECT_FALSE(pam.next("deny", nullptr, std::chrono::seconds(1)));
  EXPECT_EQ(logsWith(a, "🎲 games: not carried — "), 1);

  EXPECT_FALSE(pip.next("game", nullptr, std::chrono::seconds(1)));

  a.send({{"m", "leaveParty"}});
  auto counted = a.waitMsg("log", [](const Object& o) {
    return Peer::text(o, "line").find("🎲 games: in this party the members sent") !=
           std::string::npos;
  });
  ASSERT_TRUE(counted) << a.dump();
  std::smatch m;
  const std::string line = Peer::text(*counted, "line");
  ASSERT_TRUE(std::regex_search(line, m,
                                std::regex("the members sent (\\d+) game line\\(s\\) through "
                                           "this host, and (\\d+) were not carried")))
      << line;
  EXPECT_GE(std::stoi(m[1]) + std::stoi(m[2]), 32);  // the phone's alone
  EXPECT_GE(std::stoi(m[2]), 1);
}

}  // namespace games_test
}  // namespace palimbrosa::e2e
