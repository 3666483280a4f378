// The first screen and the join ladder across whole programs: two drivers on one bridge, A
// hosting "Kitchen" and B finding and joining it; then A's party port drops B's dials (its
// connection requests are dropped, its hellos still answered), so B's join climbs its ladder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "party_e2e/lab.h"

namespace palimbrosa::e2e {
namespace join_test {

using wire::Object;

// Returns a pointer into the object, so it is good only while that object lives; a missing key
// gives null, which num and flag turn into their own defaults.
const wire::Value* field(const Object& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// A missing key or a value that is not an integer comes out as -1, so the waits below simply don't
// match instead of failing on a half-filled message. Signed and unsigned kinds both count; a field
// that really holds -1 can't be told from a missing one.
int64_t num(const Object& o, const std::string& key) {
  const wire::Value* v = field(o, key);
  if (!v) return -1;
  if (v->kind() == wire::Value::Kind::Int) return v->asInt();
  if (v->kind() == wire::Value::Kind::Uint) return static_cast<int64_t>(v->asUint());
  return -1;
}

// Only a real boolean true counts: a missing key, or a number such as 1, reads as false.
bool flag(const Object& o, const std::string& key) {
  const wire::Value* v = field(o, key);
  return v && v->kind() == wire::Value::Kind::Bool && v->asBool();
}

// ASSERT_TRUE returns from the function it expands in, so this belongs directly in a test body,
// before any peer is started.
#define NEED_LAB(lab) \
  ASSERT_TRUE((lab).ok()) << "could not make network namespaces (this test needs root and ip(8))"

// A hosts "Kitchen" on 10.42.0.1:42901; B's scan lists it.
void hostAndList(Peer& a, Peer& b) {
  a.send({{"m", "ready"}});
  b.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}, {"lock", false}});
  ASSERT_TRUE(a.waitMsg("party", [](const Object& o) { return num(o, "role") == 1; }))
      << a.dump();
  b.send({{"m", "scan"}, {"on", true}});
  // Name, address and port must all match in the same row, so other rows in the list neither
  // satisfy the wait nor break it.
  auto listed = b.waitMsg("nearby", [](const Object& o) {
    const wire::Value* l = field(o, "list");
    if (!l || !l->isList()) return false;
    for (const wire::Value& v : l->list())
      if (const Object* row = v.ifObject(); row && Peer::text(*row, "name") == "Kitchen" &&
                                            Peer::text(*row, "ip") == "10.42.0.1" &&
                                            num(*row, "port") == 42901)
        return true;
    return false;
  });
  ASSERT_TRUE(listed) << b.dump();
}

// A's party port drops every connection request; its hellos are still answered.
bool dropPartyDials(Lab& lab) {
  // The rule discards instead of rejecting, so a dial gets no reply at all and ends in a timeout,
  // which is what the log lines expected below speak of. It matches only TCP packets that open a
  // connection, so a connection already up would carry on.
  return run("ip netns exec " + lab.ns(1) + " iptables -A INPUT -p tcp --dport 42901 --syn -j DROP");
}
// B drops every connection request, the host's call-backs among them.
bool dropCallBacks(Lab& lab) {
  // No port is named because B's call-back port is known only once the join is running. B's own
  // dials are not caught: the reply to one carries SYN and ACK, which --syn does not match.
  return run("ip netns exec " + lab.ns(2) + " iptables -A INPUT -p tcp --syn -j DROP");
}

void joinFromList(Peer& b) {
  b.send({{"m", "joinParty"}, {"via", "list"}, {"ip", "10.42.0.1"}, {"port", 42901}});
}

TEST(JoinE2E, FoundOnTheListAndWelcomed) {
  Lab lab(2);
  NEED_LAB(lab);
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  hostAndList(a, b);
  joinFromList(b);
  EXPECT_TRUE(b.waitLog("📶 dial #1 of this join: this PC on Ethernet, 10000 Mbps")) << b.dump();
  EXPECT_TRUE(b.waitMsg("party", [](const Object& o) {
    return num(o, "role") == 2 && flag(o, "connected");
  })) << b.dump();
}

TEST(JoinE2E, DroppedDialsClimbTheLadderToTheGiveUpAndTheOffer) {
  // Taking the offer ends the join, so the give-up needs a run of its own; each pass builds a new
  // lab and sets its drops again.
  for (bool takeOffer : {false, true}) {
    Lab lab(2);
    NEED_LAB(lab);
    Peer& a = lab.start(1, "Alice");
    // The limit shows up again as "14 s" in the log line awaited below; change the two together.
    Peer& b = lab.start(2, "Bob", {"--joinGiveUpMs=14000"});
    hostAndList(a, b);
    // The drops go in after the party is listed and before the join, so that the very first dial
    // already meets them.
    ASSERT_TRUE(dropPartyDials(lab)) << "iptables is needed to drop the host's connection requests";
    // The host's call-backs are dropped too, so that the ladder runs its course.
    ASSERT_TRUE(dropCallBacks(lab));
    joinFromList(b);
    ASSERT_TRUE(b.waitLog("🔌 can't reach the host from this PC: the dial to 10.42.0.1:42901 timed "
                          "out (#1 of this join, "))
        << b.dump();
    for (const char* part : {"— it is still there (", "): trying again",
                             "🔎 this PC's neighbour (ARP) entry for 10.42.0.1: ",
                             "🔎 the neighbour table (RTM_GETNEIGH, ", "📨 ",
                             "🔎 the host's party on mDNS: ",
                             "💡 while it fails, on this PC in a terminal: nc -zv 10.42.0.1 42901  ·  "
                             "ip neigh show 10.42.0.1"})
      EXPECT_TRUE(b.waitLog(part)) << part;
    // The offer is expected with exactly two failed dials, the same count that the hosting log
    // line gives when the offer is taken.
    auto offered = b.waitMsg("party", [](const Object& o) {
      const wire::Value* j = field(o, "join");
      const Object* jo = j ? j->ifObject() : nullptr;
      return jo && flag(*jo, "on") && num(*jo, "fails") == 2 && flag(*jo, "seen") &&
             flag(*jo, "offer") && Peer::text(*jo, "ip") == "10.42.0.1" && num(*jo, "port") == 42901;
    });
    ASSERT_TRUE(offered) << b.dump();
    if (takeOffer) {
      b.send({{"m", "hostHere"}, {"partyName", "Den"}, {"lock", false}});
      EXPECT_TRUE(b.waitLog("🎉 hosting from this PC instead — 2 dials to 10.42.0.1:42901 timed out"));
      EXPECT_TRUE(b.waitMsg("party", [](const Object& o) {
        return num(o, "role") == 1 && Peer::text(o, "partyName") == "Den";
      })) << b.dump();
      continue;
    }
    EXPECT_TRUE(b.waitLog("but 14 s of trying is enough")) << b.dump();
    EXPECT_TRUE(b.waitMsg("toastKey", [](const Object& o) {
      return Peer::text(o, "key") == "NET_JOIN_GAVE_UP_PC";
    }));
    EXPECT_TRUE(b.waitLog("left: can't reach the host from this PC"));
  }
}

// B's call-back port, from its request's log line; 0 when none came.
int callBackPort(Peer& b) {
  // The text stops right before the port's digits, which lets the parse below start at its end.
  const std::string head =
      "📞 asked the host at 10.42.0.1:42901 to call this PC back (call #1; this PC listens on port ";
  auto said = b.waitMsg("log", [&](const Object& o) {
    return Peer::text(o, "line").find(head) != std::string::npos;
  });
  if (!said) return 0;
  const std::string line = Peer::text(*said, "line");
  // atoi stops at the first character that is not a digit, so a line going on with "40123)" after
  // the head gives 40123.
  return std::atoi(line.c_str() + line.find(head) + head.size());
}

bool listening(Lab& lab, int i, int port) {
  // The colon before and the space after the number pin the whole port: looking for 4290 does not
  // match a listener on 42901.
  return run("ip netns exec " + lab.ns(i) + " ss -ltnH | grep -q ':" + std::to_string(port) + " '");
}

TEST(JoinE2E, TheHostCallsBackAMemberWhoseDialsItDrops) {
  for (bool callDropped : {false, true}) {
    Lab lab(2);
    NEED_LAB(lab);
    Peer& a = lab.start(1, "Alice");
    Peer& b = lab.start(2, "Bob", {"--joinGiveUpMs=20000"});
    hostAndList(a, b);
    ASSERT_TRUE(dropPartyDials(lab)) << "iptables is needed to drop the host's connection requests";
    // Without this drop the host's call gets through and the join succeeds; with it the join runs
    // on to its give-up.
    if (callDropped) {
      ASSERT_TRUE(dropCallBacks(lab));
    }
    joinFromList(b);
    const int port = callBackPort(b);
    ASSERT_GT(port, 0) << b.dump();
    const std::string target = "10.42.0.2:" + std::to_string(port);
    EXPECT_TRUE(b.waitMsg("party", [](const Object& o) {
      const wire::Value* j = field(o, "join");
      const Object* jo = j ? j->ifObject() : nullptr;
      return jo && num(*jo, "cb") == 1;
    })) << b.dump();
    // Expected in both passes, since the drop sits on B's side and does not keep A from dialling.
    EXPECT_TRUE(a.waitLog("asks to be called back (its call #1): dialling " + target)) << a.dump();
    if (!callDropped) {
      EXPECT_TRUE(a.waitLog(" back at " + target +
                            " (its call #1): the line is open — it says hello first"))
          << a.dump();
      EXPECT_TRUE(b.waitLog("📞 10.42.0.1 called back (call #1) — the line is up: this PC says "
                            "hello on it"));
      EXPECT_TRUE(b.waitMsg("party", [](const Object& o) {
        return num(o, "role") == 2 && flag(o, "connected");
      })) << b.dump();
      // Checked once, without waiting: the port has to be closed by the time the page is told it
      // is connected.
      EXPECT_FALSE(listening(lab, 2, port));
      continue;
    }
    EXPECT_TRUE(a.waitLog("📞 the call-back to ")) << a.dump();
    // This has to come before the wait for the give-up, after which the same port must be closed.
    EXPECT_TRUE(listening(lab, 2, port)) << "open while the join waits";
    EXPECT_TRUE(b.waitLog("but 20 s of trying is enough")) << b.dump();
    EXPECT_FALSE(listening(lab, 2, port)) << "closed at the join's give-up";
  }
}

}  // namespace join_test
}  // namespace palimbrosa::e2e
