// Whole programs as party peers, each in a network namespace of its own.
#include <gtest/gtest.h>

#include "lab.h"

namespace palimbrosa::e2e {
namespace party_test {

using wire::Object;

int64_t num(const Object& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return -1;
  if (it->second.kind() == wire::Value::Kind::Int) return it->second.asInt();
  if (it->second.kind() == wire::Value::Kind::Uint)
    return static_cast<int64_t>(it->second.asUint());
  return -1;
}
bool flag(const Object& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.kind() == wire::Value::Kind::Bool && it->second.asBool();
}
const wire::List& list(const Object& o, const std::string& key) {
  static const wire::List none;
  auto it = o.find(key);
  return it != o.end() && it->second.isList() ? it->second.list() : none;
}

// The peer's own id, from the "init" its page gets.
std::function<bool(const Object&)> partyWith(int role, size_t members) {
  return [=](const Object& o) {
    return num(o, "role") == role && flag(o, "connected") && list(o, "members").size() == members;
  };
}

// A party view whose member list shows the member id stepped out.
std::function<bool(const Object&)> memberOut(const std::string& id) {
  return [=](const Object& o) {
    for (const wire::Value& v : list(o, "members"))
      if (const Object* m = v.ifObject(); m && Peer::text(*m, "id") == id && num(*m, "out") == 1)
        return true;
    return false;
  };
}

TEST(PartyE2E, CreateJoinAndAThirdPeer) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  Peer& c = lab.start(3, "Cleo");
  readyId(a);
  readyId(b);
  readyId(c);

  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  EXPECT_TRUE(a.waitLog("party created: \"Fun\" on " + Lab::ip(1) + ":42901 (")) << a.dump();
  EXPECT_TRUE(a.waitMsg("@shell", [](const Object& o) {
    return Peer::text(o, "op") == "title" && Peer::text(o, "text") == "Palimbrosa · Fun";
  }));

  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  auto view = b.waitMsg("party", partyWith(2, 2));
  ASSERT_TRUE(view) << b.dump();
  EXPECT_FALSE(flag(*view, "canEnd"));
  EXPECT_EQ(Peer::text(*view, "partyName"), "Fun");

  // An address off this network is refused and the party goes on.
  size_t mark = b.count();
  b.send({{"m", "joinParty"}, {"ip", "8.8.8.8"}});
  EXPECT_TRUE(b.waitMsg(
      "toast",
      [](const Object& o) { return pagewords::shown(o) == "That address is not on this network."; },
      mark));
  mark = b.count();
  b.send({{"m", "ready"}});
  EXPECT_TRUE(b.waitMsg("party", partyWith(2, 2), mark));

  mark = a.count();
  c.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  EXPECT_TRUE(a.waitMsg(
      "note", [](const Object& o) { return pagewords::shown(o) == "someone joined — now 3"; },
      mark))
      << a.dump();
  EXPECT_TRUE(c.waitMsg("party", partyWith(2, 3)));

  // A member that hosts a party of its own leaves the old one first.
  c.send({{"m", "createParty"}, {"partyName", "Own"}});
  EXPECT_TRUE(c.waitLog("left: new party"));
  EXPECT_TRUE(c.waitLog("party created: \"Own\" on " + Lab::ip(3) + ":42901"));
  EXPECT_TRUE(a.waitMsg("party", partyWith(1, 2)));
}

TEST(PartyE2E, SteppedOutBeforeJoiningAndMasterWithoutTheLock) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  readyId(a);
  std::string bId = readyId(b);
  a.send({{"m", "createParty"}, {"partyName", "Open"}, {"lock", false}});
  ASSERT_TRUE(a.waitLog("party created: "));

  // Stepped out while in no party: the host hears it right after the welcome.
  b.send({{"m", "stepOut"}, {"on", true}});
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  EXPECT_TRUE(a.waitMsg("party", memberOut(bId))) << a.dump();

  // Handing the deck locks it; once the host opens the lock again, ending needs it first.
  a.send({{"m", "setMaster"}, {"id", bId}});
  ASSERT_TRUE(b.waitMsg("party", [&](const Object& o) {
    return Peer::text(o, "djId") == bId && flag(o, "locked");
  })) << b.dump();
  a.send({{"m", "setLock"}, {"on", false}});
  auto view = b.waitMsg("party", [&](const Object& o) {
    return Peer::text(o, "djId") == bId && !flag(o, "locked");
  });
  ASSERT_TRUE(view) << b.dump();
  EXPECT_FALSE(flag(*view, "canEnd"));
  EXPECT_TRUE(flag(*view, "endNeedsLock"));
  EXPECT_TRUE(flag(*view, "stepped"));
}

TEST(PartyE2E, TheHostingPCsLockAndQueueReachItsMembers) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  readyId(a);
  readyId(b);
  a.send({{"m", "createParty"}, {"partyName", "Fun"}, {"lock", true}});
  ASSERT_TRUE(a.waitLog("party created: "));
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(b.waitMsg("party", [](const Object& o) {
    return partyWith(2, 2)(o) && flag(o, "locked");
  })) << b.dump();

  a.send({{"m", "setLock"}, {"on", false}});
  EXPECT_TRUE(b.waitMsg("party", [](const Object& o) {
    return partyWith(2, 2)(o) && !flag(o, "locked");
  })) << b.dump();

  // With nothing playing the song added goes straight to the stage.
  a.send({{"m", "queueAdd"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "Song"}});
  EXPECT_TRUE(b.waitLog("🎵 Alice added Song")) << b.dump();
  EXPECT_TRUE(b.waitMsg("state", [](const Object& o) {
    const Object* st = o.count("state") ? o.at("state").ifObject() : nullptr;
    return st && Peer::text(*st, "videoId") == "dQw4w9WgXcQ";
  })) << b.dump();
}

TEST(PartyE2E, BusyPortHostsOnAnother) {
  Lab lab(1);
  NEED_LAB(lab);
  Peer& first = lab.start(1, "First");
  Peer& second = lab.start(1, "Second");
  first.send({{"m", "createParty"}, {"partyName", "One"}});
  ASSERT_TRUE(first.waitLog("party created: \"One\" on " + Lab::ip(1) + ":42901"));
  second.send({{"m", "createParty"}, {"partyName", "Two"}});
  EXPECT_TRUE(second.waitLog("port 42901 is busy — hosting on ")) << second.dump();
  EXPECT_TRUE(second.waitLog("party created: \"Two\" on " + Lab::ip(1) + ":"));
}

TEST(PartyE2E, MasterStepOutKickAndEnd) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  Peer& c = lab.start(3, "Cleo");
  std::string aId = readyId(a), bId = readyId(b);
  readyId(c);
  ASSERT_FALSE(bId.empty());

  a.send({{"m", "createParty"}, {"partyName", "Fun"}, {"lock", true}});
  ASSERT_TRUE(a.waitLog("party created: "));
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(b.waitMsg("party", partyWith(2, 2))) << b.dump();
  c.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(c.waitMsg("party", partyWith(2, 3))) << c.dump();

  // Made master under the lock, B may end the party.
  a.send({{"m", "setMaster"}, {"id", bId}});
  auto master = b.waitMsg("party", [&](const Object& o) {
    return Peer::text(o, "djId") == bId && flag(o, "locked") && flag(o, "canEnd");
  });
  EXPECT_TRUE(master) << b.dump();
  EXPECT_TRUE(b.waitMsg(
      "note", [](const Object& o) { return pagewords::shown(o) == "🎛 You have the deck"; }));

  // B steps out: the host's member list shows it out.
  b.send({{"m", "stepOut"}, {"on", true}});
  EXPECT_TRUE(a.waitMsg("party", memberOut(bId))) << a.dump();

  // A takes the deck back and kicks B: B is told, leaves, and does not come back.
  a.send({{"m", "reqDj"}});
  ASSERT_TRUE(a.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == aId; }));
  a.send({{"m", "kick"}, {"id", bId}});
  EXPECT_TRUE(b.waitMsg("kicked", [](const Object&) { return true; })) << b.dump();
  EXPECT_TRUE(b.waitLog("left: kicked"));
  EXPECT_TRUE(a.waitMsg("party", partyWith(1, 2))) << a.dump();
  size_t mark = b.count();
  b.send({{"m", "ready"}});
  EXPECT_TRUE(b.waitMsg(
      "party", [](const Object& o) { return num(o, "role") == 0; }, mark));

  // A ends the party: everyone learns who ended it.
  a.send({{"m", "endParty"}});
  auto ended = a.waitMsg("partyEnded", [](const Object&) { return true; });
  ASSERT_TRUE(ended) << a.dump();
  EXPECT_TRUE(flag(*ended, "me"));
  EXPECT_EQ(Peer::text(*ended, "byId"), aId);
  auto cEnded = c.waitMsg("partyEnded", [](const Object&) { return true; });
  ASSERT_TRUE(cEnded) << c.dump();
  EXPECT_FALSE(flag(*cEnded, "me"));
  EXPECT_TRUE(a.waitLog("left: the party ended for everyone"));
  EXPECT_TRUE(c.waitLog("left: the party ended for everyone"));
  // Once left, the host's view is empty again, whatever its closing lines reported.
  mark = a.count();
  a.send({{"m", "ready"}});
  EXPECT_TRUE(a.waitMsg(
      "party", [](const Object& o) { return num(o, "role") == 0 && list(o, "members").empty(); },
      mark))
      << a.dump();
}

TEST(PartyE2E, PlayOnAMemberReachesEveryPage) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  Peer& c = lab.start(3, "Cleo");
  readyId(a);
  std::string bId = readyId(b);
  readyId(c);
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: "));
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(b.waitMsg("party", partyWith(2, 2)));
  c.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(c.waitMsg("party", partyWith(2, 3)));
  a.send({{"m", "setMaster"}, {"id", bId}});
  ASSERT_TRUE(b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == bId; }));

  // Counted before the load: with nothing playing, the load itself may start the song, and its
  // state can reach the pages before the play is sent.
  size_t ma = a.count(), mb = b.count(), mc = c.count();
  b.send({{"m", "loadYt"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "A song"}});
  b.send({{"m", "play"}});
  auto playing = [](const Object& o) {
    auto it = o.find("state");
    return it != o.end() && it->second.isObject() && flag(it->second.object(), "playing") &&
           Peer::text(it->second.object(), "videoId") == "dQw4w9WgXcQ";
  };
  auto sa = a.waitMsg("state", playing, ma);
  auto sb = b.waitMsg("state", playing, mb);
  auto sc = c.waitMsg("state", playing, mc);
  ASSERT_TRUE(sa && sb && sc) << "host:\n" << a.dump() << "\nmember:\n" << b.dump();
  // The same state everywhere: one sequence number, one anchor on the party clock.
  EXPECT_EQ(wire::Encode(*sa), wire::Encode(*sb));
  EXPECT_EQ(wire::Encode(*sa), wire::Encode(*sc));
}

}  // namespace party_test
}  // namespace palimbrosa::e2e
