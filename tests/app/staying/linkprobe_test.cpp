// The link probe after a lost host: its verdict from the knocks, the witnesses it knocks on, a
// host that answers again (on a new port, or never taking the line), the hold while this PC's own
// link is down and the results that come too late.
#include <gtest/gtest.h>

#include <future>

#include "app/staying/link.h"
#include "lostparty.h"

namespace palimbrosa::app {
namespace linkprobe_test {

using namespace lostparty;

TEST(LinkVerdict, Table) {
  struct Case {
    const char* what;
    int host, own, witnesses, answered, want;
  };
  const Case cases[] = {
      {"the host answers, whatever else", 0, 2, 0, 0, 0},
      {"own port not readable", 1, 2, 3, 3, 3},
      {"own port open: no evidence", 2, 0, 3, 3, 3},
      {"the host's device refuses, nobody else", 1, 1, 0, 0, 1},
      {"silence, one witness answered", 2, 1, 2, 1, 1},
      {"silence, no witness answered", 2, 1, 2, 0, 2},
      {"silence, no witnesses", 2, 1, 0, 0, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linkVerdict(c.host, c.own, c.witnesses, c.answered), c.want) << c.what;
}

// Members on this LAN are witnesses, each address once; loopback, foreign and this PC's own
// addresses are not.
TEST(LinkProbe, TheWitnessesAreOtherMembersOnThisLan) {
  struct Case {
    const char* what;
    wire::List list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one address on the LAN, twice",
       {listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3"),
        listed("pc-e", "E", "10.42.0.3"), listed("pc-f", "F", "10.42.0.6"),
        listed("pc-g", "G", "10.42.0.6")},
       {"10.42.0.6"}},
      {"members claiming 8.8.8.8 and 127.0.0.5",
       {listed(kHostId, "Bob", "", true), listed("pc-c", "C", "8.8.8.8"),
        listed("pc-d", "D", "127.0.0.5")},
       {}},
  };
  for (const Case& c : cases) {
    Lost f;
    f.verdicts = {1, 2, 0, 0};  // no evidence: nobody is elected from a list without addresses
    ASSERT_TRUE(f.welcomed(c.list)) << c.what;
    ASSERT_TRUE(f.lost());
    f.clock.Advance(1200);
    ASSERT_TRUE(f.logs("🔁 lost the host: ")) << c.what << "\n" << f.dump();
    ASSERT_GE(f.knockCalls(), 1);
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.knocked.front(), c.want) << c.what;
  }
}

TEST(LinkProbe, ASilentHostWhoseHelloNamesANewPortIsDialledThere) {
  Lost f;
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3")}));
  f.verdicts = {1, 2, 1, 1};
  f.hello = discovery::HelloAnswer{"Fun", 42905, 0, 3};
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("dialling the host on its party's new port 42905 (was " + f.port() +
                     ") at 127.0.0.1"));
  // Nothing listens on the new port, so the dial there fails and the probe runs again at once:
  // the line may already be there twice.
  EXPECT_GE(f.linesWith("🔁 lost the host: knocked on it (silence), on 1 other device(s) (1 "
                        "answered) and on this PC's own closed port (refused, as it should be); "
                        "its hello: answered — \"Fun\", party port 42905 — the host is there: its "
                        "device answers its hello with a party"),
            1)
      << f.dump();
}

// The host answers every probe but never takes the line: three redials, then the ladder, which
// here has nobody to elect and gives the party up after the last call.
TEST(LinkProbe, TheFourthAnswerLeavesItToTheLadder) {
  Lost f;
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "")}));
  f.verdicts = {1, 0, 0, 0};
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("left: host gone"));
  EXPECT_EQ(f.linesWith("dialling the host again at 127.0.0.1"), 3);
  EXPECT_EQ(f.linesWith("🔁 the host answered 4 times but never took this PC's line — the ladder "
                        "decides"),
            1);
  EXPECT_EQ(f.linesWith("its hello: not asked (its party answered) — the host answers again"), 4);
  EXPECT_EQ(f.toasts().back(), "Lost the party connection.");
}

// Silence from the host and from every witness while this PC's own port refuses: its own link
// is down. One toast, a probe every 3 s, and after the cap the ladder.
TEST(LinkProbe, ADeadOwnLinkHoldsUpToItsCapThenTheLadderRuns) {
  struct Case {
    const char* what;
    const char* other;  // the third member's id: smaller than this PC's makes it the successor
    int answered;       // witnesses that answered
    bool woke;
    int64_t capS;
  };
  const Case cases[] = {
      {"another member is the successor", "pc-00000000000000a0", 0, false, 45},
      {"this PC is the successor", "pc-00000000000000ff", 0, false, 8},
      {"woke moments ago: held although a witness answered, the successor's cap not taken",
       "pc-00000000000000ff", 1, true, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lost f;
    // A take-over at the end of the hold opens a free port of the test's own.
    Restore<int> port{seamPartyPort, testing::deadPort()};
    ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3"),
                            listed(c.other, "Cleo", "10.42.0.5")}));
    f.verdicts = {1, 2, 1, c.answered};
    ASSERT_TRUE(f.lost());
    if (c.woke) f.app->wokeAt.store(f.clock.NowMs());
    f.clock.Advance(1200);
    ASSERT_TRUE(eventually([&] {
      return f.linesWith(c.woke ? "holding, knocking again"
                                : "this PC's own link is down (nothing answers it)") == 1;
    }));
    const int64_t began = f.clock.NowMs();
    ASSERT_TRUE(f.stepUntil([&] { return f.linesWith("🔁 nothing has answered this PC for ") > 0; }));
    const std::vector<std::string> cap = f.notesStarting("NET", "🔁 nothing has answered this PC for ");
    ASSERT_EQ(cap.size(), 1u);
    const int64_t secs = std::stoll(cap[0].substr(std::string("🔁 nothing has answered this PC for ").size()));
    EXPECT_GE(secs, c.capS);
    EXPECT_LE(secs, c.capS + 2);
    EXPECT_TRUE(cap[0].ends_with(" s — running the ladder as before"));
    EXPECT_EQ(std::ranges::count(f.toastKeys(), "NET_LINK_HOLD_PC"), 1);
    // A probe, then one 3 s after each probe, until the cap.
    const int64_t heldMs = f.clock.NowMs() - began;
    EXPECT_GE(f.knockCalls(), 1 + c.capS * 1000 / 3000 - 2);
    EXPECT_LE(f.knockCalls(), 1 + heldMs / 3000 + 1);
    if (c.woke) {
      EXPECT_GE(f.linesWith("this PC woke moments ago: the host's silence is not taken "
                            "for its absence — holding, knocking again"),
                1);
    }
  }
}

TEST(LinkProbe, AReprobeOffTheHostsNetworkHoldsThePartyForTheNetwork) {
  Lost f;
  ASSERT_TRUE(f.welcomed({listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3"),
                          listed("pc-00000000000000a0", "Cleo", "10.42.0.5")}));
  f.verdicts = {1, 2, 2, 0};
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_TRUE(f.logs("this PC's own link is down (nothing answers it)"));
  Lost::settle();
  f.onSubnet = false;
  f.clock.Advance(3000);
  ASSERT_TRUE(eventually([&] { return std::ranges::count(f.toastKeys(), "NET_LEFT_PARTY") == 1; }));
  EXPECT_EQ(f.knockCalls(), 1);
}

// A probe whose knocks come back after this PC was welcomed again changes nothing.
TEST(LinkProbe, AResultAfterAWelcomeChangesNothing) {
  Lost f;
  const wire::List list{listed(kHostId, "Bob", "", true), listed(kMe, "Alice", "10.42.0.3"),
                        listed("pc-00000000000000a0", "Cleo", "10.42.0.5")};
  ASSERT_TRUE(f.welcomed(list));
  std::promise<void> reached, release;
  std::shared_future<void> go = release.get_future().share();
  {
    std::lock_guard lock(f.mu);
    f.verdicts = {1, 2, 2, 0};
    f.during = [&reached, go] {
      reached.set_value();
      go.wait_for(std::chrono::seconds(10));
    };
  }
  ASSERT_TRUE(f.lost());
  f.clock.Advance(1200);
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard lock(f.mu);
    f.during = nullptr;
  }
  ScriptedHost back;
  f.join(back.port());
  ASSERT_TRUE(back.accept());
  back.write({{"type", "welcome"}, {"hostName", "Fun"}, {"djId", ""}, {"members", list}});
  ASSERT_TRUE(f.logs("welcome to \"Fun\"", 2));
  release.set_value();
  Lost::settle();
  f.clock.Advance(60000);
  Lost::settle();
  EXPECT_EQ(f.linesWith("🔁 lost the host: "), 0);
  EXPECT_TRUE(f.toastKeys().empty());
  EXPECT_EQ(f.knockCalls(), 1);
}

}  // namespace linkprobe_test
}  // namespace palimbrosa::app
