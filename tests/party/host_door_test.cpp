// The door: the caps on lines in total and per address, the ration of new connections per
// address, the refund for connections that only knock, the refusal notes and the hello wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_peers.h"

namespace palimbrosa::party {
namespace host_door_test {

using namespace hosttest;

const char* const kRefused = "🚫 a line from ";

class DoorTest : public ::testing::Test {
 protected:
  // A connection from the address that the door has made a line of; nullptr when it did not.
  std::unique_ptr<Peer> Open(const std::string& ip) {
    const int before = f.host->connCount();
    auto peer = std::make_unique<Peer>(ip, f.port);
    if (!Eventually([&] { return f.host->connCount() > before; }, 2s)) return nullptr;
    return peer;
  }
  // Opens a connection from the address, lets it say one line (or nothing) and closes it once
  // the door adopted it; waits until the host has seen it close.
  bool Visit(const std::string& ip, bool speak) {
    auto peer = std::make_unique<Peer>(ip, f.port);
    std::shared_ptr<LineConn> line = f.LineFrom(ip);
    if (!line) return false;
    if (speak) peer->Say("{}");
    peer->Close();
    return Eventually([&] { return f.host->connCount() == 0; });
  }
  // A connection the door turns away: closed at once, with nothing sent.
  bool TurnedAway(const std::string& ip) {
    Peer peer(ip, f.port);
    return !peer.Next() && peer.ClosedByHost(0ms);
  }
  int Refusals(const std::string& why) { return f.events.Count(f.events.notes, why); }

  HostFixture f;
};

TEST_F(DoorTest, TheTwentyFifthLineIsTurnedAway) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int a = 10; a < 16; ++a) {
    for (int k = 0; k < 4; ++k) {
      peers.push_back(Open("127.0.0." + std::to_string(a)));
      ASSERT_TRUE(peers.back()) << "line " << peers.size();
    }
  }
  ASSERT_EQ(f.host->connCount(), 24);
  EXPECT_TRUE(TurnedAway("127.0.0.16"));
  EXPECT_TRUE(f.events.WaitFor(
      f.events.notes,
      "🚫 a line from 127.0.0.16 turned away at the door: the party's lines are full (24)"));
  EXPECT_EQ(f.host->connCount(), 24);
}

TEST_F(DoorTest, AFifthLineOfOneAddressIsRefusedAndItsNotesAreRationed) {
  // Members, so that their hello wait does not close them while the clock moves.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int k = 0; k < 4; ++k) {
    peers.push_back(f.Join("127.0.0.20", "phone-" + std::to_string(k)));
    ASSERT_TRUE(peers.back());
  }
  const std::string why =
      "🚫 a line from 127.0.0.20 turned away at the door: that address already holds 4 lines "
      "(its old ones may still be open)";
  EXPECT_TRUE(TurnedAway("127.0.0.20"));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes, why));
  // Within 10 s further refusals are only counted...
  f.Advance(4000);
  EXPECT_TRUE(TurnedAway("127.0.0.20"));
  EXPECT_TRUE(TurnedAway("127.0.0.20"));
  EXPECT_EQ(Refusals(kRefused), 1);
  // ...and the next line after them tells how many there were.
  f.Advance(6000);
  EXPECT_TRUE(TurnedAway("127.0.0.20"));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes, why + " (and 2 more from there in the last 10 s)"));
  EXPECT_EQ(Refusals(kRefused), 2);
  // Another address has notes of its own, and the other addresses still get in.
  EXPECT_TRUE(Open("127.0.0.21"));
}

TEST_F(DoorTest, RapidConnectionsAreRationedToOneEveryThreeSeconds) {
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(Visit("127.0.0.30", true)) << "visit " << k;
  EXPECT_TRUE(TurnedAway("127.0.0.30"));
  EXPECT_TRUE(f.events.WaitFor(f.events.notes,
                               "🚫 a line from 127.0.0.30 turned away at the door: too many "
                               "attempts from that address (one more every 3 s)"));
  f.Advance(2999);
  EXPECT_TRUE(TurnedAway("127.0.0.30"));
  f.Advance(1);
  EXPECT_TRUE(Visit("127.0.0.30", true));
  EXPECT_TRUE(TurnedAway("127.0.0.30"));
}

TEST_F(DoorTest, ConnectionsThatOnlyKnockGetTheirAttemptBack) {
  // Ten knocks are refunded, then the six attempts of the ration are spent.
  for (int k = 0; k < 16; ++k)
    ASSERT_TRUE(Visit("127.0.0.40", false)) << "knock " << k;
  EXPECT_EQ(Refusals(kRefused), 0);
  EXPECT_TRUE(TurnedAway("127.0.0.40"));
  // After 3 s the ration gives one attempt back and three knocks are refundable again: three
  // knocks give their attempt back, the fourth spends it.
  f.Advance(1000);
  EXPECT_TRUE(TurnedAway("127.0.0.40"));
  f.Advance(2000);
  for (int k = 0; k < 4; ++k)
    ASSERT_TRUE(Visit("127.0.0.40", false)) << "knock " << k;
  EXPECT_TRUE(TurnedAway("127.0.0.40"));
}

TEST_F(DoorTest, ALineWithoutAUsableHelloClosesAfterSixSeconds) {
  Peer silent("127.0.0.50", f.port);
  Peer tooLong("127.0.0.51", f.port);
  Peer fine("127.0.0.52", f.port);
  std::string fortyOne;
  std::string forty;
  for (int i = 0; i < 41; ++i)
    fortyOne += "é";  // 41 characters, 82 bytes
  for (int i = 0; i < 40; ++i)
    forty += "😀";  // 40 characters, 80 UTF-16 units
  tooLong.Hello(fortyOne);
  fine.Hello(forty);
  ASSERT_TRUE(fine.NextOf("welcome"));
  ASSERT_TRUE(f.LineFrom("127.0.0.50"));
  ASSERT_TRUE(f.LineFrom("127.0.0.51"));

  f.Advance(5999);
  EXPECT_EQ(f.host->connCount(), 3);
  f.Advance(1);
  EXPECT_TRUE(silent.ClosedByHost());
  // Never answered (broadcasts reach it like any line), then closed.
  while (std::optional<std::string> line = tooLong.Next()) {
    EXPECT_EQ(line->find("\"type\":\"welcome\""), std::string::npos);
    EXPECT_EQ(line->find("\"type\":\"deny\""), std::string::npos);
  }
  EXPECT_TRUE(tooLong.ClosedByHost(0ms));
  EXPECT_TRUE(Eventually([&] { return f.host->connCount() == 1; }));
  EXPECT_EQ(f.host->buildMembers().back().Id, forty);
}

// A hello said in time keeps its line however long the host takes to handle it: the lines'
// lock, which every send wants, is held here as a flood of sends holds it, across the wait's end.
TEST_F(DoorTest, AHelloSaidInTimeKeepsItsLineWhileTheHostIsSlowToHandleIt) {
  Peer slow("127.0.0.53", f.port);
  const std::shared_ptr<LineConn> line = f.LineFrom("127.0.0.53");
  ASSERT_TRUE(line);
  std::atomic<bool> ran{false};
  std::thread timeUp;
  {
    std::shared_lock flood(HostProbe::ConnsMu(*f.host));
    slow.Hello("phone-slow");
    ASSERT_TRUE(Eventually([&] { return HostProbe::HellosInHand(*f.host) == 1; }));
    // Beside the held lock: a close of the line would wait for it.
    timeUp = std::thread([&] {
      f.Advance(6000);
      ran.store(true);
    });
    EXPECT_TRUE(Eventually([&] { return ran.load() || line->IsClosed(); }));
  }
  timeUp.join();
  EXPECT_FALSE(line->IsClosed()) << line->CloseWhy();
  EXPECT_TRUE(slow.NextOf("welcome"));
  // The welcome leaves from inside the hello's handling, which lets go of it just after.
  EXPECT_TRUE(Eventually([&] { return HostProbe::HellosInHand(*f.host) == 0; }));
}

}  // namespace host_door_test
}  // namespace palimbrosa::party
