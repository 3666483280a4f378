// A member that loses its line stays in the party: the line killed under it, its address taken
// away for a while (the songs added meanwhile wait and go when it is back), its routes gone.
// Whole programs, each in a namespace of its own; the bounds are loose, read off the programs'
// own log stamps where a wait is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "lab.h"

namespace palimbrosa::e2e {
namespace staying_test {

using wire::Object;

int64_t num(const Object& o, const std::string& key) { return wire::OptInt64(&o, key, -1); }

std::string twoDigits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

bool isToast(const Object& o, const std::string& key) {
  return Peer::text(o, "m") == "toastKey" && Peer::text(o, "key") == key;
}

// The program's own time of a log line ("MM:SS.d  CHANNEL  text", perhaps after a line that
// counts the lines not shown), in ms, or -1.
int64_t stampMs(const std::string& line) {
  static const std::regex at("^(\\d+):(\\d\\d)\\.(\\d)  ", std::regex::multiline);
  std::smatch m;
  if (!std::regex_search(line, m, at)) return -1;
  return std::stoll(m[1]) * 60000 + std::stoll(m[2]) * 1000 + std::stoll(m[3]) * 100;
}

// The stamp of the first log line from index `from` that holds part, or -1.
int64_t logAt(Peer& p, const std::string& part, size_t from = 0) {
  auto o = p.waitMsg(
      "log", [&](const Object& m) { return Peer::text(m, "line").find(part) != std::string::npos; },
      from);
  return o ? stampMs(Peer::text(*o, "line")) : -1;
}

// Alice hosts on 10.42.0.1, Bob is welcomed into her party.
struct Party {
  Lab lab{2};
  Peer* a = nullptr;
  Peer* b = nullptr;

  bool start() {
    if (!lab.ok()) return false;
    a = &lab.start(1, "Alice");
    b = &lab.start(2, "Bob");
    for (Peer* p : {a, b}) {
      p->send({{"m", "ready"}});
      if (!p->waitMsg("init", [](const Object&) { return true; })) return false;
    }
    a->send({{"m", "createParty"}, {"partyName", "Fun"}});
    if (!a->waitLog("party created: ")) return false;
    b->send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
    return b->waitLog("welcome to \"Fun\"");
  }
  bool inB(const std::string& cmd) { return run("ip -n " + lab.ns(2) + " " + cmd); }
};

#define START(party) \
  ASSERT_TRUE((party).start()) << "could not make the lab (this test needs root and ip(8))"

TEST(StayingE2E, ALostLineIsRedialledOnceQuicklyEachTime) {
  Party party;
  START(party);
  Peer& b = *party.b;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const size_t mark = b.count();
    ASSERT_TRUE(run("ip netns exec " + party.lab.ns(1) + " ss -K -t dst " + Lab::ip(2)));
    EXPECT_TRUE(b.waitMsg(
        "note", [](const Object& o) { return pagewords::shown(o) == "📡 reconnecting…"; }, mark))
        << b.dump();
    const int64_t lost = logAt(b, "disconnected: ", mark);
    const int64_t redial = logAt(b, "dialling the host once more at " + Lab::ip(1), mark);
    ASSERT_GE(lost, 0) << b.dump();
    ASSERT_GE(redial, 0) << b.dump();
    EXPECT_GE(redial - lost, 1100);
    EXPECT_LE(redial - lost, 6000);
    EXPECT_TRUE(b.waitLog("welcome to \"Fun\"", mark)) << b.dump();
  }
}

TEST(StayingE2E, OffTheNetworkThePartyIsHeldAndItsSongsGoWhenBack) {
  Party party;
  START(party);
  Peer& a = *party.a;
  Peer& b = *party.b;
  const size_t start = b.count();
  ASSERT_TRUE(party.inB("addr del " + Lab::ip(2) + "/24 dev " + party.lab.link(2)));
  // Nothing ends the line but its read time-out (12 s) or the host's; then the hold.
  ASSERT_TRUE(b.waitLog(
      "🧭 this PC is not on the party's network — holding the party open until it is back",
      start))
      << b.dump();
  EXPECT_TRUE(b.waitMsg("party", [](const Object& o) { return wire::OptBool(&o, "netHold", false); },
                        start));

  size_t mark = b.count();
  for (int i = 1; i <= 12; i++) {
    const std::string n = twoDigits(i);
    b.send({{"m", "queueAdd"}, {"videoId", "heldSong_" + n}, {"title", "S" + n}});
  }
  EXPECT_TRUE(b.waitMsg("party", [](const Object& o) { return num(o, "held") == 12; }, mark))
      << b.dump();
  EXPECT_TRUE(b.waitFor(
      [&, n = 0](const Object& o) mutable { return isToast(o, "QUEUE_HELD") && ++n == 12; }, mark));

  // The address back: the network watch (every 2 s) sees it, and the party is dialled again.
  mark = b.count();
  const size_t aMark = a.count();
  ASSERT_TRUE(party.inB("addr add " + Lab::ip(2) + "/24 dev " + party.lab.link(2)));
  party.inB("route replace default dev " + party.lab.link(2));
  EXPECT_TRUE(b.waitFor([](const Object& o) { return isToast(o, "NET_BACK"); }, mark)) << b.dump();
  const int64_t back = logAt(b, "🧭 the network is back", mark);
  const int64_t dial = logAt(b, "dialling the party at " + Lab::ip(1), mark);
  ASSERT_GE(back, 0) << b.dump();
  ASSERT_GE(dial, 0) << b.dump();
  EXPECT_GE(dial - back, 800);
  EXPECT_LE(dial - back, 6000);
  const int64_t welcomed = logAt(b, "welcome to \"Fun\"", mark);
  ASSERT_GE(welcomed, 0) << b.dump();
  auto sent = b.waitFor([](const Object& o) { return isToast(o, "QUEUE_SENT"); }, mark);
  ASSERT_TRUE(sent) << b.dump();
  EXPECT_EQ(num(*sent, "n"), 12);
  EXPECT_TRUE(b.waitMsg("party", [](const Object& o) { return num(o, "held") == 0; }, mark));
  // Eight at once, then one a pause (350 ms) apart: read on this PC's own clock, which a busy
  // host cannot squeeze.
  EXPECT_GE(logAt(b, "🎵 sent 12 song(s) queued while the wire was down", mark) - welcomed, 1400);

  // The host took the twelve in order, the first eight together.
  std::vector<int64_t> at;
  for (int i = 1; i <= 12; i++) {
    const int64_t t = logAt(a, "🎵 Bob added S" + twoDigits(i), aMark);
    ASSERT_GE(t, 0) << "song " << i << "\n" << a.dump();
    at.push_back(t);
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_LT(at[7] - at[0], 1000);

  int lefts = 0;
  for (const Object& o : b.since(start)) lefts += isToast(o, "NET_LEFT_PARTY");
  EXPECT_EQ(lefts, 1);
}

TEST(StayingE2E, WithoutARouteToTheHostItDialsUntilTheRoutesAreBack) {
  Party party;
  START(party);
  Peer& b = *party.b;
  const size_t mark = b.count();
  ASSERT_TRUE(party.inB("route del 10.42.0.0/24 dev " + party.lab.link(2)));
  ASSERT_TRUE(party.inB("route del default"));
  const std::string said = "🛜 no route from this PC to " + Lab::ip(1) +
                           ": its own network is not back (after a sleep?) — not the host's "
                           "answer; dialling again every 1.5 s, 45 s at the most";
  ASSERT_TRUE(b.waitLog(said, mark)) << b.dump();
  // Said once, however many dials follow.
  const std::string again = "dialling the party again (this PC had no route) at " + Lab::ip(1);
  ASSERT_TRUE(b.waitFor(
      [&, n = 0](const Object& o) mutable {
        return Peer::text(o, "m") == "log" &&
               Peer::text(o, "line").find(again) != std::string::npos && ++n == 2;
      },
      mark))
      << b.dump();
  const size_t back = b.count();
  ASSERT_TRUE(party.inB("route add 10.42.0.0/24 dev " + party.lab.link(2)));
  ASSERT_TRUE(party.inB("route add default dev " + party.lab.link(2)));
  EXPECT_TRUE(b.waitLog("welcome to \"Fun\"", back)) << b.dump();
  int saidTimes = 0;
  for (const Object& o : b.since(mark)) saidTimes += Peer::text(o, "line").find(said) != std::string::npos;
  EXPECT_EQ(saidTimes, 1);
}

}  // namespace staying_test
}  // namespace palimbrosa::e2e
