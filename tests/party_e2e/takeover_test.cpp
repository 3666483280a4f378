// When the host goes, between whole programs in network namespaces: the host's cable pulled and
// the deck holder taking the party over, a take-over that finds the party port taken, a host
// whose device refuses, this PC's own link down, and a member moved onto another network.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lab.h"

namespace palimbrosa::e2e {
namespace takeover_test {

using wire::Object;

std::function<bool(const Object&)> members(size_t n) {
  return [=](const Object& o) {
    auto it = o.find("members");
    return wire::OptBool(&o, "connected", false) && it != o.end() && it->second.isList() &&
           it->second.list().size() == n;
  };
}

bool toastIs(Peer& p, const std::string& text, size_t from = 0) {
  return p
      .waitMsg(
          "toast", [&](const Object& o) { return pagewords::shown(o) == text; }, from)
      .has_value();
}
bool toastKey(Peer& p, const std::string& key, size_t from = 0) {
  return p.waitMsg("toastKey", [&](const Object& o) { return Peer::text(o, "key") == key; }, from)
      .has_value();
}
int toastKeys(Peer& p, const std::string& key) {
  int n = 0;
  for (std::istringstream all(p.dump()); !all.eof();) {
    std::string line;
    std::getline(all, line);
    if (line.find("\"toastKey\"") != std::string::npos &&
        line.find("\"" + key + "\"") != std::string::npos)
      n++;
  }
  return n;
}

// A in namespace 1 hosts "Kitchen", the others join it; their ids in order.
std::vector<std::string> party(Lab& lab, const std::vector<Peer*>& peers) {
  std::vector<std::string> ids;
  for (Peer* p : peers)
    ids.push_back(readyId(*p));
  peers[0]->send({{"m", "createParty"}, {"partyName", "Kitchen"}});
  EXPECT_TRUE(peers[0]->waitLog("party created: \"Kitchen\""));
  for (size_t i = 1; i < peers.size(); i++) {
    peers[i]->send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
    EXPECT_TRUE(peers[i]->waitMsg("party", members(i + 1))) << peers[i]->dump();
  }
  (void)lab;
  return ids;
}

const Object* stateIn(const Object& m) {
  auto it = m.find("state");
  return it != m.end() ? it->second.ifObject() : nullptr;
}

// A member's estimates of its host's clock (the host's time minus its own, in ms) as its page
// was told them: the last six before index `cut`, when the host's cable went, and every one
// after it for as long as the lost line's estimate still stood (up to the first one not ready,
// a new line's, and never past the start of a take-over, after which this PC's own clock is the
// party's). A sample taken just before the cable can still move the estimate the member carries
// the song on with; on a busy machine, by hundreds of ms.
std::vector<int64_t> lastEstimates(const std::vector<Object>& got, size_t cut) {
  std::vector<int64_t> before, after;
  for (size_t i = 0; i < got.size(); i++) {
    if (i >= cut && Peer::text(got[i], "m") == "log" &&
        Peer::text(got[i], "line").find("this PC takes the party over") != std::string::npos)
      break;
    if (Peer::text(got[i], "m") != "clock") continue;
    const bool ready = wire::OptBool(&got[i], "ready", false);
    if (i >= cut && !ready) break;
    if (ready) (i < cut ? before : after).push_back(wire::OptInt64(&got[i], "off", 0));
  }
  if (before.size() > 6) before.erase(before.begin(), before.end() - 6);
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// A hosts "Kitchen" with a song playing, B holds the deck, C listens; A's cable is pulled. B
// takes the party over where the song is, and C finds it there.
TEST(TakeoverE2E, TheHostsLinkGoesDownAndTheDeckHolderTakesOver) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  Peer& c = lab.start(3, "Cleo");
  const std::vector<std::string> ids = party(lab, {&a, &b, &c});
  a.send({{"m", "setMaster"}, {"id", ids[1]}});
  auto deckB = [&](const Object& o) { return Peer::text(o, "djId") == ids[1]; };
  ASSERT_TRUE(b.waitMsg("party", deckB));
  ASSERT_TRUE(c.waitMsg("party", deckB));
  const size_t ma = a.count();
  b.send({{"m", "loadYt"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "A song"}});
  b.send({{"m", "play"}});
  auto playing = [](const Object& o) {
    const Object* s = stateIn(o);
    return s && wire::OptBool(s, "playing", false);
  };
  auto last = a.waitMsg("state", playing, ma);
  ASSERT_TRUE(last) << a.dump();
  // B's clock estimate of A's settles before the cable goes.
  auto ready = [](const Object& o) { return wire::OptBool(&o, "ready", false); };
  ASSERT_TRUE(b.waitLog("⏱ the party clock is ready")) << b.dump();
  ASSERT_TRUE(b.waitMsg("clock", ready, b.count())) << b.dump();
  const Object sa = *stateIn(*last);
  const size_t mb = b.count(), mc = c.count();
  ASSERT_TRUE(lab.down(1));
  EXPECT_TRUE(c.waitLog("disconnected: ", mc)) << c.dump();
  EXPECT_TRUE(b.waitLog("took over \"Kitchen\" on " + Lab::ip(2) + ":42901 (hello true, mDNS true)",
                        mb))
      << b.dump();
  EXPECT_TRUE(c.waitLog("🔁 lost the host: knocked on it (silence), on 1 other device(s) (1 "
                        "answered) and on this PC's own closed port (refused, as it should be); "
                        "its hello: no answer — the host is gone (the room answers, the host "
                        "does not)",
                        mc))
      << c.dump();
  EXPECT_TRUE(c.waitLog("host gone — dialling the successor Bea at " + Lab::ip(2) + " (try 2 of 6)",
                        mc));
  EXPECT_TRUE(c.waitLog("welcome to \"Kitchen\"", mc)) << c.dump();
  EXPECT_TRUE(b.waitMsg("@shell", [](const Object& o) {
    return Peer::text(o, "op") == "title" && Peer::text(o, "text") == "Palimbrosa · Kitchen";
  }, mb));
  EXPECT_TRUE(toastIs(b, "Host left — this PC now runs the party 🎪", mb));

  const int64_t seq = wire::OptInt64(&sa, "seq", 0) + 1000;
  auto carried = b.waitMsg("state", [&](const Object& o) {
    const Object* s = stateIn(o);
    return s && wire::OptInt64(s, "seq", 0) == seq;
  }, mb);
  ASSERT_TRUE(carried) << b.dump();
  const Object& sb = *stateIn(*carried);
  EXPECT_TRUE(wire::OptBool(&sb, "playing", false));
  // One machine clock: where each state puts the song at the same instant. B carries the song
  // on by its own estimate of A's clock, so whatever that estimate was off by (the truth is 0
  // on one machine; a busy machine's estimate strays) comes on top.
  const int64_t was = wire::OptInt64(&sa, "posMs", 0) - wire::OptInt64(&sa, "anchorMs", 0);
  const int64_t now = wire::OptInt64(&sb, "posMs", 0) - wire::OptInt64(&sb, "anchorMs", 0);
  const std::vector<int64_t> offB = lastEstimates(b.since(), mb);
  ASSERT_FALSE(offB.empty()) << b.dump();
  const auto [lo, hi] = std::ranges::minmax(offB);
  std::string seen;
  for (int64_t off : offB) seen += std::to_string(off) + " ";
  EXPECT_GE(now - was, lo - 50) << "A's state: " << wire::Encode(sa) << "\nB's: "
                                << wire::Encode(sb) << "\nB's estimates: " << seen;
  EXPECT_LE(now - was, hi + 50) << "A's state: " << wire::Encode(sa) << "\nB's: "
                                << wire::Encode(sb) << "\nB's estimates: " << seen;

  // The take-over listens on the party port and nowhere else.
  std::optional<std::string> ss = lab.in(2, "ss -ltnH");
  ASSERT_TRUE(ss);
  std::istringstream rows(*ss);
  int party = 0;
  for (std::string row; std::getline(rows, row);) {
    if (row.empty()) continue;
    EXPECT_NE(row.find(":42901 "), std::string::npos) << row;
    party++;
  }
  EXPECT_EQ(party, 1) << *ss;
}

// The successor's party port is taken by another program on its PC: the take-over fails.
TEST(TakeoverE2E, APortTakenOnTheSuccessorFailsTheTakeOver) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  Peer& other = lab.start(2, "Other");
  other.send({{"m", "createParty"}, {"partyName", "Den"}});
  ASSERT_TRUE(other.waitLog("party created: \"Den\" on " + Lab::ip(2) + ":42901"));
  party(lab, {&a, &b});
  const size_t mb = b.count();
  ASSERT_TRUE(lab.down(1));
  EXPECT_TRUE(b.waitLog("disconnected: ", mb));
  EXPECT_TRUE(b.waitLog("takeover failed: port 42901 is busy on this PC", mb)) << b.dump();
  EXPECT_TRUE(toastIs(b, "Could not take over the party.", mb));
  EXPECT_TRUE(b.waitLog("left: could not take over the party", mb));
}

// B's take-over waits at its karaoke step as long as a slow karaoke side can keep it (3 s), and
// the person leaves meanwhile: B is out and stays out, with nothing listening on the party port.
TEST(TakeoverE2E, LeavingWhileTheTakeOverWaitsLeavesNoHostBehind) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea", {"--takeoverHoldMs=3000"});
  party(lab, {&a, &b});
  const size_t mb = b.count();
  ASSERT_TRUE(lab.down(1));
  ASSERT_TRUE(b.waitLog("host gone — this PC takes the party over", mb)) << b.dump();
  b.send({{"m", "leaveParty"}});
  EXPECT_TRUE(b.waitLog("left: left the party", mb)) << b.dump();
  ASSERT_TRUE(b.waitLog("host gone — the take-over stands down", mb)) << b.dump();
  for (const Object& o : b.since(mb))
    EXPECT_EQ(Peer::text(o, "line").find("took over \""), std::string::npos) << b.dump();
  std::optional<Object> view;
  for (const Object& o : b.since(mb))
    if (Peer::text(o, "m") == "party") view = o;
  ASSERT_TRUE(view) << b.dump();
  EXPECT_EQ(wire::OptInt(&*view, "role", -1), 0);
  std::optional<std::string> ss = lab.in(2, "ss -ltnH");
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->find(":42901 "), std::string::npos) << *ss;
}

// The host's device refuses the party port: the host is gone at once, and the other takes over.
TEST(TakeoverE2E, AHostWhoseDeviceRefusesIsGone) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  party(lab, {&a, &b});
  const size_t mb = b.count();
  ASSERT_TRUE(lab.in(1, "iptables -I INPUT -p tcp --dport 42901 -j REJECT --reject-with tcp-reset"));
  EXPECT_TRUE(b.waitLog("🔁 lost the host: knocked on it (its device refused)", mb)) << b.dump();
  EXPECT_TRUE(b.waitLog("took over \"Kitchen\" on " + Lab::ip(2) + ":42901", mb)) << b.dump();
}

// Nothing leaves C's own link while its own port still answers over loopback: C holds.
TEST(TakeoverE2E, ThisPcsOwnLinkDownHolds) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  Peer& c = lab.start(3, "Cleo");
  party(lab, {&a, &b, &c});
  const size_t mc = c.count();
  ASSERT_TRUE(lab.in(3, "iptables -A OUTPUT -o " + lab.link(3) + " -j DROP"));
  EXPECT_TRUE(c.waitLog("this PC's own link is down (nothing answers it)", mc)) << c.dump();
  EXPECT_TRUE(toastKey(c, "NET_LINK_HOLD_PC", mc));
  // The next probe of the same hold, about 4 s on, shows no second toast.
  const size_t again = c.count();
  EXPECT_TRUE(c.waitLog("🔁 lost the host: ", again)) << c.dump();
  EXPECT_EQ(toastKeys(c, "NET_LINK_HOLD_PC"), 1);
}

// The moved member's line when its search found the party at ip, its host still hostId.
std::string foundAt(const std::string& ip, const std::string& hostId) {
  return "🧭 found the party on this PC's new network: \"Kitchen\" at " + ip +
         ":42901 — its host is the same device (" + hostId + "): back in";
}

// C's only link moves onto the second network, where A has a second link: found there, back in,
// and the song queued meanwhile goes out. Moved back in the same party, C searches again and is
// back in on the first network.
TEST(TakeoverE2E, AMemberMovedOntoTheHostsOtherNetworkIsBackIn) {
  Lab lab(3);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  Peer& c = lab.start(3, "Cleo");
  ASSERT_TRUE(lab.secondLeg(1));
  const std::vector<std::string> ids = party(lab, {&a, &b, &c});
  const size_t mc = c.count();
  ASSERT_TRUE(lab.moveToSecond(3));
  ASSERT_TRUE(toastKey(c, "NET_LEFT_PARTY", mc)) << c.dump();
  c.send({{"m", "queueAdd"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "Later"}});
  EXPECT_TRUE(toastKey(c, "NET_MOVED_LOOK_PC", mc)) << c.dump();
  EXPECT_TRUE(c.waitLog(foundAt(Lab::ip2(1), ids[0]), mc)) << c.dump();
  EXPECT_TRUE(toastKey(c, "QUEUE_SENT", mc)) << c.dump();

  const size_t back = c.count();
  ASSERT_TRUE(lab.moveToFirst(3));
  ASSERT_TRUE(toastKey(c, "NET_LEFT_PARTY", back)) << c.dump();
  EXPECT_TRUE(toastKey(c, "NET_MOVED_LOOK_PC", back)) << c.dump();
  EXPECT_TRUE(c.waitLog(foundAt(Lab::ip(1), ids[0]), back)) << c.dump();
}

// The same move, with only another party named "Kitchen" on the new network.
TEST(TakeoverE2E, AMemberMovedWhereOnlyAnotherKitchenRunsLeaves) {
  Lab lab(4);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& c = lab.start(3, "Cleo");
  Peer& d = lab.start(4, "Dan");
  ASSERT_TRUE(lab.moveToSecond(4));
  const std::string dId = readyId(d);
  d.send({{"m", "createParty"}, {"partyName", "Kitchen"}});
  ASSERT_TRUE(d.waitLog("party created: \"Kitchen\" on " + Lab::ip2(4)));
  const std::vector<std::string> ids = party(lab, {&a, &c});
  const size_t mc = c.count();
  ASSERT_TRUE(lab.moveToSecond(3));
  EXPECT_TRUE(c.waitLog("🧭 \"Kitchen\" at " + Lab::ip2(4) + ":42901 is another party: its host is " +
                            dId + ", not " + ids[0] + " — left at once, nothing of it taken",
                        mc))
      << c.dump();
  EXPECT_TRUE(toastKey(c, "NET_MOVED_GONE_PC", mc)) << c.dump();
  EXPECT_TRUE(c.waitLog("left: the party is not on this PC's new network", mc));
}

}  // namespace takeover_test
}  // namespace palimbrosa::e2e
