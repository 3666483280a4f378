// The first screen's list on the App: finds, holds, ageing, door knocks, and the page's "scan".
// Finds are handed in as the scanner would; whatever starts a real scanner runs inside a network
// namespace of the test's own, so no probe leaves on the machine's network.
#include <gtest/gtest.h>

#include <mutex>

#include "../../discovery/netns.h"
#include "app/finding/finding.h"
#include "discovery/knock.h"
#include "peer.h"
#include "restore.h"

namespace palimbrosa::app {
namespace nearby_test {

using discovery::testing::NetNs;
using testing::eventually;

// The reason given with each find made through the fixture. Log expectations are mostly built from
// it, but the "last found by" line in the 19 s test spells the words out, so a change here needs
// one there too.
constexpr const char* kHello = "its host answered a hello";

struct Fixture : testing::Peer {
  Fixture() : Peer("pc-00000000000000aa", "Alice") {}
  // A failed ASSERT leaves a test before its own scan("false"), so the stop is repeated here.
  ~Fixture() { app->stopScan(); }
  // The page's last list, as (name, ip, port) texts.
  std::vector<std::string> shown() {
    auto lists = page->named("nearby");
    std::vector<std::string> out;
    // No message yet and an empty list give the same result, so an empty shown() does not prove
    // that a list was sent.
    if (lists.empty()) return out;
    for (const wire::Value& v : lists.back().at("list").list()) {
      const wire::Object& o = v.object();
      out.push_back(wire::OptString(&o, "name", "") + "@" + wire::OptString(&o, "ip", "") + ":" +
                    std::to_string(wire::OptInt(&o, "port", 0)));
    }
    return out;
  }
  // Calls the App's callback directly, so a row can be listed without any scanner running.
  void find(const std::string& name, const std::string& ip, int port = 42901) {
    app->OnFoundHow(name, ip, port, kHello);
  }
  // The text goes into the JSON as it stands: callers pass true or 1 bare, and a string with its
  // own quotes.
  void scan(const std::string& on) { app->HandleMessage(R"({"m":"scan","on":)" + on + "}"); }
  int64_t lastRestart = 0;
};

TEST(Nearby, FindsListAndSilentRowsLeaveAfter19s) {
  Fixture f;
  f.find("Kitchen", "10.42.0.1");
  f.find("Hall", "10.42.0.2");
  EXPECT_EQ(f.shown(), (std::vector<std::string>{"Kitchen@10.42.0.1:42901", "Hall@10.42.0.2:42901"}));
  EXPECT_EQ(f.linesWith("🛜 listed on this screen: \"Kitchen\" at 10.42.0.1:42901 (" +
                        std::string(kHello) + ")"),
            1);
  // Kitchen is heard at 0 s only, Hall at 0 s and 10 s. The tick at 19 s keeps both. The tick at
  // 19.5 s finds Kitchen silent for 19.5 s and Hall for 9.5 s, so just Kitchen goes.
  f.clock.Advance(10000);
  f.find("Hall", "10.42.0.2");  // found again: stays
  f.clock.Advance(9000);
  f.app->finding().nearbyTick(f.lastRestart);
  EXPECT_EQ(f.shown().size(), 2u) << "19 s exactly is not yet silent";
  f.clock.Advance(500);
  f.app->finding().nearbyTick(f.lastRestart);
  EXPECT_EQ(f.shown(), std::vector<std::string>{"Hall@10.42.0.2:42901"});
  EXPECT_EQ(f.linesWith("🛜 \"Kitchen\" (10.42.0.1) left this screen: no answer for 19 s (it was "
                        "last found by its host answered a hello)"),
            1);
  // Counted without a name, so a note about Hall or a second one about Kitchen would fail here.
  EXPECT_EQ(f.linesWith("left this screen"), 1);
}

TEST(Nearby, AtMost64Rows) {
  Fixture f;
  // One find more than the list takes: the 65th is neither shown nor logged.
  for (int i = 1; i <= 65; i++) f.find("P" + std::to_string(i), "10.42.1." + std::to_string(i));
  EXPECT_EQ(f.shown().size(), 64u);
  EXPECT_EQ(f.linesWith("10.42.1.65"), 0);
  // A listed party is still refreshed at the limit.
  f.find("Renamed", "10.42.1.1");
  // The row is matched by its address, not its name: it takes the new name and keeps its place at
  // the front.
  EXPECT_EQ(f.shown().front(), "Renamed@10.42.1.1:42901");
}

TEST(Nearby, OwnEndedPartyIsHeldWithOneNote) {
  Fixture f;
  f.join(testing::deadPort());
  f.app->finding().noteEndedHere();
  f.app->leaveParty("the party ended for everyone");
  f.clock.Advance(2000);
  f.find("Fun", "127.0.0.1");
  // The second find inside the hold must stay out of the list as well, but without a second note.
  f.find("Fun", "127.0.0.1");
  EXPECT_TRUE(f.shown().empty());
  EXPECT_EQ(f.linesWith("🛜 not listing \"Fun\" at 127.0.0.1: its party ended here 2 s ago (" +
                        std::string(kHello) + ")"),
            1);
  EXPECT_EQ(f.linesWith("not listing"), 1);
  f.clock.Advance(3000);  // the hold is over 5 s after the end
  f.find("Fun", "127.0.0.1");
  EXPECT_EQ(f.shown(), std::vector<std::string>{"Fun@127.0.0.1:42901"});
}

TEST(Nearby, RefusedDoorDropsTheRowAndHoldsItsAddress) {
  Fixture f;
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  // Atomic because the knocks may run on other threads than the test's.
  std::atomic<int> knocks{0};
  testing::Restore knock(seamKnock, [&](const std::string& ip, int port, int wait) {
    knocks++;
    EXPECT_EQ(wait, 800);
    // Only a refusal proves that the party is over. Hall gives no answer and has to keep its row.
    return ip == "10.42.0.1" && port == 42901 ? discovery::kRefused : discovery::kNoAnswer;
  });
  ns.enter([&] {
    f.scan("true");
    f.find("Kitchen", "10.42.0.1");
    f.find("Hall", "10.42.0.2");
    f.app->finding().doorCheck();
    // The result of a knock can come in after doorCheck has returned, so the list is polled.
    ASSERT_TRUE(eventually([&] { return f.shown().size() == 1; }));
    // One knock for each of the two rows.
    EXPECT_EQ(knocks.load(), 2);
    EXPECT_EQ(f.linesWith("🛜 \"Kitchen\" (10.42.0.1:42901) left this screen: its host refused a "
                          "connection — the party has ended there"),
              1);
    // It still answers probes: held for 5 s from the knock, with one note.
    f.find("Kitchen", "10.42.0.1");
    f.find("Kitchen", "10.42.0.1");
    EXPECT_EQ(f.shown(), std::vector<std::string>{"Hall@10.42.0.2:42901"});
    EXPECT_EQ(f.linesWith("🛜 not listing \"Kitchen\" at 10.42.0.1:42901: its host refused a "
                          "connection moments ago (" +
                          std::string(kHello) + ")"),
              1);
    // The test clock has stood still since the knock, so this is exactly 5 s after it: the hold is
    // already over at its limit, unlike the 19 s of silence, which must be exceeded.
    f.clock.Advance(5000);
    f.find("Kitchen", "10.42.0.1");
    EXPECT_EQ(f.shown().size(), 2u);
    f.scan("false");
  });
}

TEST(Nearby, OnlyAddressesOnThisNetworkAreListedOrKnocked) {
  Fixture f;
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  std::vector<std::string> knocked;
  std::mutex knockMu;
  testing::Restore knock(seamKnock, [&](const std::string& ip, int port, int) {
    std::lock_guard lock(knockMu);
    knocked.push_back(ip + ":" + std::to_string(port));
    return discovery::kNoAnswer;
  });
  ns.enter([&] {
    f.scan("true");
    // Two public addresses, one with another port and one with the usual port, so that the address
    // alone must decide.
    f.find("Evil", "8.8.8.8", 53);
    f.find("Evil", "1.2.3.4");
    f.find("Kitchen", "10.42.0.1");
    EXPECT_EQ(f.shown(), std::vector<std::string>{"Kitchen@10.42.0.1:42901"});
    // The finds are dropped without a word in the log, too.
    EXPECT_EQ(f.linesWith("Evil"), 0);
    f.app->finding().doorCheck();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(knockMu);
      return !knocked.empty();
    }));
    f.scan("false");
  });
  std::lock_guard lock(knockMu);
  // The whole list is compared: one knock at the listed row and none at the addresses that were
  // turned away.
  EXPECT_EQ(knocked, std::vector<std::string>{"10.42.0.1:42901"});
}

TEST(Nearby, AFindThatArrivesAfterTheSearchStoppedIsDropped) {
  Fixture f;
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ns.enter([&] {
    f.scan("true");
    f.find("Kitchen", "10.42.0.1");
    f.scan("false");
    // The stopped scanner's last find, on its way while the search stopped.
    f.find("Hall", "10.42.0.2");
    EXPECT_TRUE(f.shown().empty());
    EXPECT_EQ(f.linesWith("Hall"), 0);
    // The same find is listed once a search runs again, so the earlier drop came from the stopped
    // search and left no hold on the address.
    f.scan("true");
    f.find("Hall", "10.42.0.2");
    EXPECT_EQ(f.shown(), std::vector<std::string>{"Hall@10.42.0.2:42901"});
    f.scan("false");
  });
}

TEST(Nearby, PageScanOnOffAndInAParty) {
  Fixture f;
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  ns.enter([&] {
    // Nothing scans: the quiet note has no report.
    f.app->OnScanQuiet();
    // The fallback "?" differs from the expected empty text, so a message without a report fails.
    // Where a report is expected the fallback is empty, for the same reason.
    EXPECT_EQ(wire::OptString(&f.page->named("scanQuiet").back(), "report", "?"), "");
    f.scan("true");
    f.find("Kitchen", "10.42.0.1");
    f.app->OnScanQuiet();
    EXPECT_NE(wire::OptString(&f.page->named("scanQuiet").back(), "report", ""), "");
    // Only a true (or "true" in any case) starts it; 1 stops it and empties the page's list.
    f.scan("1");
    EXPECT_TRUE(f.shown().empty());
    f.app->OnScanQuiet();
    EXPECT_EQ(wire::OptString(&f.page->named("scanQuiet").back(), "report", "?"), "");
    f.scan(R"("TRUE")");
    f.app->OnScanQuiet();
    EXPECT_NE(wire::OptString(&f.page->named("scanQuiet").back(), "report", ""), "");
    f.scan("false");

    // From here this PC hosts a party, and the same scan request must no longer start a search.
    ASSERT_GT(f.host(false), 0);
    f.scan("true");
    f.app->OnScanQuiet();
    EXPECT_EQ(wire::OptString(&f.page->named("scanQuiet").back(), "report", "?"), "")
        << "a PC in a party does not search";
  });
}

// The UDP sockets the process holds in the namespace (ss, run inside it).
int udpSockets(const NetNs& ns) {
  discovery::testing::Child c(ns.exec({"ss", "-uanpH"}));
  c.closeInput();
  const std::string all = c.readAll();
  // The comma ends the number: without it, pid=12 would also match a process 123.
  const std::string mine = "pid=" + std::to_string(getpid()) + ",";
  int n = 0;
  for (size_t at = all.find(mine); at != std::string::npos; at = all.find(mine, at + 1)) n++;
  return n;
}

TEST(Nearby, RacingRenewalsAndStopsLeaveNoScanner) {
  Fixture f;
  NetNs ns;
  REQUIRE_NAMESPACE(ns);
  // Gives the namespace a network of its own for the scan to open its sockets on.
  ASSERT_EQ(ns.addLink("eth0", {"10.42.0.2/24"}, true), "");
  ns.enter([&] {
    f.scan("true");
    // Shows that the count sees a running scanner. Without this, the zero at the end would also
    // pass if no scan had ever opened a socket.
    ASSERT_TRUE(eventually([&] { return udpSockets(ns) > 0; })) << "the scan opened no socket";
    for (int round = 0; round < 20; round++) {
      std::vector<std::thread> racers;
      // One start, two restarts and one stop run at once, in whatever order the threads get.
      racers.emplace_back([&] { f.scan("true"); });
      racers.emplace_back([&] { f.app->finding().restartScanner(); });
      racers.emplace_back([&] { f.app->finding().restartScanner(); });
      racers.emplace_back([&] { f.scan("false"); });
      for (std::thread& t : racers) t.join();
      // The racing stop may have come before the racing start, so this one, after the joins, makes
      // "off" the last request of the round.
      f.scan("false");
    }
    EXPECT_TRUE(eventually([&] { return udpSockets(ns) == 0; }))
        << "a scanner still holds " << udpSockets(ns) << " sockets";
    // And none comes back later from a start that lost the race.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(udpSockets(ns), 0);
  });
}

}  // namespace nearby_test
}  // namespace palimbrosa::app
