// A screen wall of three whole programs in network namespaces: the host raises it from its page,
// every panel draws its own slice of one picture, fill and split reach every panel alike, and a
// panel leaving the party takes the wall down on the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab.h"

namespace palimbrosa::e2e {
namespace wall_test {

using wire::Object;

std::function<bool(const Object&)> members(size_t n) {
  return [=](const Object& o) {
    auto it = o.find("members");
    return wire::OptBool(&o, "connected", false) && it != o.end() && it->second.isList() &&
           it->second.list().size() == n;
  };
}

int64_t num(const Object& o, const std::string& key) {
  return wire::OptInt64(&o, key, -999);
}

// The first peer hosts "Kitchen" and the others join it in turn: their ids in order, or none
// when a step failed.
std::vector<std::string> kitchen(const std::vector<Peer*>& peers, bool lock) {
  std::vector<std::string> ids;
  for (Peer* p : peers)
    ids.push_back(readyId(*p));
  peers[0]->send({{"m", "createParty"}, {"partyName", "Kitchen"}, {"lock", lock}});
  if (!peers[0]->waitLog("party created: \"Kitchen\"")) return {};
  for (size_t i = 1; i < peers.size(); i++) {
    peers[i]->send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
    if (!peers[i]->waitMsg("party", members(i + 1))) {
      ADD_FAILURE() << peers[i]->dump();
      return {};
    }
  }
  return ids;
}

TEST(WallE2E, ThreePanelsShowOnePictureUntilOneLeaves) {
  Lab lab(3);
  NEED_LAB(lab);
  std::vector<Peer*> peers = {&lab.start(1, "Alice"), &lab.start(2, "Bea"), &lab.start(3, "Cleo")};
  // Under the master lock: a guest's wall changes are judged by the host.
  const std::vector<std::string> ids = kitchen(peers, true);
  ASSERT_EQ(ids.size(), peers.size());
  ASSERT_TRUE(peers[0]->waitMsg("party", members(3)));
  for (Peer* p : peers)
    p->send({{"m", "vp"}, {"w", 540}, {"h", 960}});

  size_t from[3] = {};
  for (int i = 0; i < 3; ++i)
    from[i] = peers[i]->count();
  wire::List all;
  for (const std::string& id : ids)
    all.emplace_back(id);
  peers[0]->send({{"m", "wallStart"}, {"ids", all}});
  const int64_t dx[3] = {0, 564, 1128};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto view = peers[i]->waitMsg(
        "wallView", [&](const Object& o) { return num(o, "idx") == i && num(o, "n") == 3; },
        from[i]);
    ASSERT_TRUE(view) << peers[i]->dump();
    EXPECT_EQ(num(*view, "dx"), dx[i]);
    EXPECT_EQ(num(*view, "dy"), -11);
    EXPECT_EQ(num(*view, "wallW"), 1668);
    EXPECT_EQ(num(*view, "seam"), 24);
    EXPECT_EQ(wire::OptBool(&*view, "sound", false), i == 1);
    EXPECT_TRUE(peers[i]->waitMsg(
        "wall", [](const Object& o) { return wire::OptBool(&o, "mm", false); }, from[i]));
  }

  // A guest panel's fill is refused with the lock's words, and changes nothing.
  from[1] = peers[1]->count();
  peers[1]->send({{"m", "wallFill"}, {"on", true}});
  auto denied = peers[1]->waitMsg(
      "denied", [](const Object&) { return true; }, from[1]);
  ASSERT_TRUE(denied) << peers[1]->dump();
  EXPECT_EQ(Peer::text(*denied, "reason")
                .rfind("🔒 The phone that raised this wall, or the master, "
                       "changes it",
                       0),
            0u)
      << Peer::text(*denied, "reason");
  for (const Object& o : peers[1]->since(from[1]))
    EXPECT_FALSE(Peer::text(o, "m") == "wallView" && num(o, "wallW") != 1668) << wire::Encode(o);

  // The host's fill: every panel re-sliced from the same wider picture.
  for (int i = 0; i < 3; ++i)
    from[i] = peers[i]->count();
  peers[0]->send({{"m", "wallFill"}, {"on", true}});
  int64_t filled = -1;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto view = peers[i]->waitMsg(
        "wallView", [&](const Object& o) { return num(o, "idx") == i && num(o, "wallW") > 1668; },
        from[i]);
    ASSERT_TRUE(view) << peers[i]->dump();
    if (filled < 0) filled = num(*view, "wallW");
    EXPECT_EQ(num(*view, "wallW"), filled);
  }

  // Split: every panel a whole screen again.
  for (int i = 0; i < 3; ++i)
    from[i] = peers[i]->count();
  peers[0]->send({{"m", "wallSplit"}});
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(peers[i]->waitMsg(
        "wallView", [](const Object& o) { return num(o, "idx") == -1; }, from[i]))
        << i;

  // Raised again, then Cleo leaves the party: the wall comes down on the other two.
  peers[0]->send({{"m", "wallStart"}, {"ids", all}});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peers[i]->waitMsg(
        "wallView", [&](const Object& o) { return num(o, "idx") == i; }, from[i]))
        << i;
  for (int i = 0; i < 2; ++i)
    from[i] = peers[i]->count();
  peers[2]->send({{"m", "leaveParty"}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(peers[i]->waitLog("left the party — a wall needs all its panels", from[i])) << i;
    EXPECT_TRUE(peers[i]->waitMsg(
        "wall", [](const Object& o) { return !wire::OptBool(&o, "on", true); }, from[i]))
        << i;
  }
}

// Bea, Cleo and Dev stand in a wall; Alice hosts and is no panel. Alice's program ends and Bea,
// the deck holder, takes the party over: the others' lines come back to her one at a time, and
// once all are back the three still show their slices of one wall, one of them sounding.
TEST(WallE2E, AWallOfThreeOutlastsTheHostsTakeOver) {
  Lab lab(4);
  NEED_LAB(lab);
  std::vector<Peer*> peers = {&lab.start(1, "Alice"), &lab.start(2, "Bea"), &lab.start(3, "Cleo"),
                              &lab.start(4, "Dev")};
  const std::vector<std::string> ids = kitchen(peers, false);
  ASSERT_EQ(ids.size(), peers.size());
  peers[0]->send({{"m", "setMaster"}, {"id", ids[1]}});
  for (Peer* p : peers) {
    ASSERT_TRUE(p->waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == ids[1]; }));
    p->send({{"m", "vp"}, {"w", 540}, {"h", 960}});
  }
  const std::vector<Peer*> wall = {peers[1], peers[2], peers[3]};
  size_t from[3] = {};
  for (int i = 0; i < 3; ++i)
    from[i] = wall[i]->count();
  wall[0]->send({{"m", "wallStart"}, {"ids", wire::List{ids[1], ids[2], ids[3]}}});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(wall[i]->waitMsg(
        "wallView", [&](const Object& o) { return num(o, "idx") == i && num(o, "n") == 3; },
        from[i]))
        << i << wall[i]->dump();

  for (int i = 0; i < 3; ++i)
    from[i] = wall[i]->count();
  peers[0]->end();
  ASSERT_TRUE(wall[0]->waitLog("took over \"Kitchen\"", from[0])) << wall[0]->dump();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(wall[i]->waitMsg("party", members(3), from[i])) << i << wall[i]->dump();

  int sounding = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<Object> lastWall, lastView;
    for (const Object& o : wall[i]->since()) {
      if (Peer::text(o, "m") == "wall") lastWall = o;
      if (Peer::text(o, "m") == "wallView") lastView = o;
    }
    ASSERT_TRUE(lastWall && lastView);
    EXPECT_TRUE(wire::OptBool(&*lastWall, "on", false)) << wall[i]->dump();
    EXPECT_EQ(num(*lastWall, "n"), 3);
    EXPECT_EQ(num(*lastView, "idx"), i);
    EXPECT_EQ(num(*lastView, "n"), 3);
    sounding += wire::OptBool(&*lastView, "sound", false) ? 1 : 0;
    for (const Object& o : wall[i]->since(from[i]))
      EXPECT_EQ(Peer::text(o, "line").find("a wall needs all its panels"), std::string::npos)
          << Peer::text(o, "line");
  }
  EXPECT_EQ(sounding, 1);
}

}  // namespace wall_test
}  // namespace palimbrosa::e2e
