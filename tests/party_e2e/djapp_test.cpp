// The DJ from a PC's page between whole programs, each in a network namespace of its own: the
// host's auto-mix planner mixes its crate's first file into the next on a bar line, every member
// reads the new song anchored on that bar, and a member holding the deck turns an effect that
// reaches the party by its id and plays on its own page once; a member's DJ console drives the
// live deck's transport but never the next song.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lab.h"

namespace palimbrosa::e2e {
namespace djapp_test {

using wire::Object;

bool inParty(Peer& p, size_t n) {
  return p
      .waitMsg("party",
               [n](const Object& o) {
                 const wire::List* l = wire::OptArray(&o, "members");
                 return wire::OptBool(&o, "connected", false) && l && l->size() == n;
               })
      .has_value();
}

const Object* stateOf(const Object& o) {
  return wire::OptObject(&o, "state");
}

// The host picks two short tone files through its file dialog; their crate ids in order, empty
// when the crate never showed both.
std::vector<std::string> pickTwoFiles(Peer& host, const std::string& dir) {
  const std::string one = dir + "-one.wav", two = dir + "-two.wav";
  for (const auto& [path, hz] : {std::pair{one, 440}, std::pair{two, 660}})
    if (std::system(("sox -n -r 8000 -c 1 '" + path + "' synth 0.5 sine " + std::to_string(hz) +
                     " 2>/dev/null")
                        .c_str()) != 0)
      return {};
  host.send({{"m", "djAddFiles"}});
  if (!host.waitMsg("@shell", [](const Object& o) { return Peer::text(o, "op") == "pick"; }))
    return {};
  host.send({{"m", "@pick"}, {"paths", wire::List{one, two}}});
  auto crate = host.waitMsg("dj", [](const Object& o) {
    const wire::List* l = wire::OptArray(&o, "crate");
    return l && l->size() == 2;
  });
  if (!crate) return {};
  const wire::List& rows = crate->at("crate").list();
  return {wire::OptString(rows[0].ifObject(), "id", ""),
          wire::OptString(rows[1].ifObject(), "id", "")};
}

TEST(DjAppE2E, TheHostsAutoMixLandsOnItsBarAndTheDecksEffectsReachTheParty) {
  Lab lab(3);
  NEED_LAB(lab);
  const std::string aDir = lab.nextDataDir("Alice");
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  Peer& c = lab.start(3, "Cleo");
  readyId(a);
  const std::string bId = readyId(b);
  readyId(c);
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  c.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(inParty(b, 3)) << b.dump();
  ASSERT_TRUE(inParty(c, 3)) << c.dump();

  // Alice picks two files; auto-mix on, a plain cut on the beat.
  const std::vector<std::string> ids = pickTwoFiles(a, aDir);
  ASSERT_EQ(ids.size(), 2u) << a.dump();
  const std::string& first = ids[0];
  const std::string& second = ids[1];
  a.send({{"m", "djOpts"}, {"automix", true}, {"xstyle", "cut"}});
  // As the page measures them: 120 BPM; the first's last sound at 6 s puts its last bar for a
  // cut at 4 s, the second's first beat at 300 ms.
  a.send({{"m", "djScan"},
          {"id", first},
          {"durMs", 16000},
          {"lastMs", 6000},
          {"bpm", 120},
          {"beatMs", 0},
          {"beatPer", 500}});
  a.send({{"m", "djScan"},
          {"id", second},
          {"durMs", 200000},
          {"bpm", 120},
          {"beatMs", 300},
          {"beatPer", 500}});
  a.send({{"m", "djPlay"}, {"id", first}});
  a.send({{"m", "djQueue"}, {"id", second}});

  auto armed = a.waitMsg("djMix", [](const Object& o) {
    return wire::OptBool(&o, "armed", false) && wire::OptBool(&o, "auto", false);
  });
  ASSERT_TRUE(armed) << a.dump();
  const int64_t barAt = wire::OptInt64(&*armed, "barAt", 0);
  auto fired = a.waitMsg("djMix", [&](const Object& o) {
    return !wire::OptBool(&o, "armed", true) && wire::OptInt64(&o, "barAt", 0) == barAt;
  });
  ASSERT_TRUE(fired) << a.dump();
  EXPECT_TRUE(wire::OptBool(&*fired, "auto", false));
  auto in = c.waitMsg("state", [&](const Object& o) {
    const Object* s = stateOf(o);
    return s && wire::OptString(s, "fileId", "") == second;
  });
  ASSERT_TRUE(in) << c.dump();
  EXPECT_EQ(wire::OptInt64(stateOf(*in), "anchorMs", 0), barAt);
  EXPECT_EQ(wire::OptInt64(stateOf(*in), "posMs", 0), 300);

  // The deck to Bob: his effect reaches Cleo by his id, and his own page plays it once.
  a.send({{"m", "setMaster"}, {"id", bId}});
  ASSERT_TRUE(b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == bId; }));
  ASSERT_TRUE(b.waitMsg("state", [&](const Object& o) {
    const Object* s = stateOf(o);
    return s && wire::OptString(s, "fileId", "") == second;
  }));
  const size_t bFrom = b.count();
  b.send({{"m", "djFx"}, {"fx", "lpf"}, {"on", true}, {"v", 0.5}});
  auto heard = c.waitMsg("djfx", [&](const Object& o) {
    return Peer::text(o, "fx") == "lpf" && Peer::text(o, "by") == bId;
  });
  ASSERT_TRUE(heard) << c.dump();
  EXPECT_FALSE(wire::OptBool(&*heard, "mine", true));
  // Past the probe's 1.5 s: the host passed it on, so nothing plays on Bob's PC alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  int mine = 0;
  for (const Object& o : b.since(bFrom)) {
    EXPECT_NE(Peer::text(o, "m"), "djfxLocal") << b.dump();
    if (Peer::text(o, "m") == "djfx" && Peer::text(o, "fx") == "lpf") {
      EXPECT_TRUE(wire::OptBool(&o, "mine", false));
      mine++;
    }
  }
  EXPECT_EQ(mine, 1) << b.dump();
}

TEST(DjAppE2E, AMembersConsoleDrivesTheLiveDeckButLeavesTheNextSongToTheHost) {
  Lab lab(2);
  NEED_LAB(lab);
  const std::string aDir = lab.nextDataDir("Alice");
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  readyId(a);
  const std::string bId = readyId(b);
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  ASSERT_TRUE(a.waitLog("party created: \"Fun\"")) << a.dump();
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  ASSERT_TRUE(inParty(b, 2)) << b.dump();
  const std::vector<std::string> ids = pickTwoFiles(a, aDir);
  ASSERT_EQ(ids.size(), 2u) << a.dump();
  a.send({{"m", "djPlay"}, {"id", ids[0]}});
  a.send({{"m", "setMaster"}, {"id", bId}});
  auto playsOn = [&](Peer& p, bool playing, size_t from) {
    return p.waitMsg(
        "state",
        [&](const Object& o) {
          const Object* s = stateOf(o);
          return s && wire::OptString(s, "fileId", "") == ids[0] &&
                 wire::OptBool(s, "playing", !playing) == playing;
        },
        from);
  };
  ASSERT_TRUE(b.waitMsg("party", [&](const Object& o) { return Peer::text(o, "djId") == bId; }));
  ASSERT_TRUE(playsOn(b, true, 0)) << b.dump();

  // Bob's console opens as the member who holds the deck.
  size_t from = b.count();
  b.send({{"m", "djcOpen"}, {"on", true}});
  auto said = b.waitMsg(
      "djc", [](const Object&) { return true; }, from);
  ASSERT_TRUE(said) << b.dump();
  EXPECT_EQ(Peer::text(*said, "why"), "member");
  EXPECT_TRUE(wire::OptBool(&*said, "deck", false));
  EXPECT_FALSE(wire::OptBool(&*said, "host", true));

  // A crate file on his off-air deck does not become the party's next song.
  from = b.count();
  b.send({{"m", "djcLoad"}, {"deck", "B"}, {"fileId", ids[1]}});
  auto no = b.waitMsg(
      "djcNo", [](const Object&) { return true; }, from);
  ASSERT_TRUE(no) << b.dump();
  EXPECT_EQ(Peer::text(*no, "what"), "load");
  EXPECT_EQ(Peer::text(*no, "why"), "member");

  // His live deck's PLAY pauses the party on the host too.
  const size_t aFrom = a.count();
  b.send({{"m", "djcPlay"}, {"on", false}});
  EXPECT_TRUE(playsOn(a, false, aFrom)) << a.dump();
  EXPECT_TRUE(playsOn(b, false, from)) << b.dump();
}

}  // namespace djapp_test
}  // namespace palimbrosa::e2e
