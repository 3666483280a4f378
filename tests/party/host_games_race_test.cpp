// Game lines under load, on the real clock: 24 members relay to everyone and to each other while
// this PC's hub sends its own lines and members leave and come back. Made for the thread checker:
// it must find no race, every member's ration stays within its 60 tokens, and every line a member
// sent is booked once, carried or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_games_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;

constexpr int kMembers = 24;
constexpr int kRounds = 2;
constexpr int kLinesEach = 25;

class HubOfThisPc : public NotingListener, public GameListener {
 public:
  void OnGame(const std::string&, const wire::Object&) override { heard.fetch_add(1); }
  std::atomic<int> heard{0};
};

// The i-th line of a member: to everyone, to a neighbour, to this PC, or one the host refuses.
std::string GameLineOf(int member, int i) {
  const std::string next = PhoneId((member + 1) % kMembers);
  switch (i % 4) {
    case 0:
      return R"({"type":"cmd_game","g":{"k":"hi","n":)" + std::to_string(i) + "}}";
    case 1:
      return R"({"type":"cmd_game","to":[")" + next + R"("],"g":{"k":"v"}})";
    case 2:
      return R"({"type":"cmd_game","to":["pc-00000000000000aa"],"g":{"k":"a"}})";
    default:
      return R"({"type":"cmd_game","to":[],"g":{"k":"x"}})";
  }
}

// Why a reply did not come: the host closed the line first, or nothing came in a deadlock's time.
std::string Unanswered(Peer& p, std::string_view what) {
  if (p.ClosedByHost(0ms)) return "the host closed the line before " + std::string(what);
  return Deadlock(what);
}

TEST(HostGamesRace, TwentyFourMembersRelayingWhileTheHubSendsAndMembersComeAndGo) {
  HubOfThisPc events;
  int port = -1;
  std::shared_ptr<Host> host = RealClockHost(&events, &port);
  ASSERT_GT(port, 0);

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::atomic<int> failures{0};
  std::thread hub([&] {
    const std::string line = R"({"type":"game","from":"pc-00000000000000aa","g":{"k":"tb"}})";
    while (!done.load()) {
      host->SendGame({PhoneId(3), PhoneId(7)}, false, line);
      host->SendGame({}, true, line);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> members;
  for (int m = 0; m < kMembers; ++m) {
    members.emplace_back([&, m] {
      for (int round = 0; round < kRounds; ++round) {
        Peer p("127.0.0." + std::to_string(2 + m), port);
        p.Hello(PhoneId(m), {{"gm", 1}});
        if (!p.NextOf("welcome", racing::kDeadlockAfter)) {
          ADD_FAILURE() << PhoneId(m) << " round " << round << ": " << Unanswered(p, "the welcome");
          failures.fetch_add(1);
          return;
        }
        for (int i = 0; i < kLinesEach; ++i) {
          p.Say(GameLineOf(m, i));
          sent.fetch_add(1);
          Skim(p);
        }
        // The host answers the ping after every line before it: all of them are booked.
        p.Say(wire::Object{{"type", "ping"}, {"t0", 1}});
        if (!p.NextOf("pong", racing::kDeadlockAfter)) {
          ADD_FAILURE() << PhoneId(m) << " round " << round << ": " << Unanswered(p, "the pong");
          failures.fetch_add(1);
        }
        if (round + 1 < kRounds) {
          // The party holds 24 lines: the next one comes once the host let this one go.
          p.Close();
          if (!Eventually([&] { return host->lineFor(PhoneId(m)).first == nullptr; },
                          racing::kDeadlockAfter)) {
            ADD_FAILURE() << PhoneId(m) << ": " << Deadlock("the end of its closed line");
            failures.fetch_add(1);
          }
        }
        // The last round's line stays open for the look at the rations.
        if (round + 1 == kRounds) {
          while (!done.load()) {
            Skim(p);
            std::this_thread::sleep_for(5ms);
          }
        }
      }
    });
  }
  const bool booked = Eventually(
      [&] {
        const auto [carried, dropped] = host->GameCounts();
        return failures.load() > 0 || carried + dropped == kMembers * kRounds * kLinesEach;
      },
      racing::kDeadlockAfter);
  EXPECT_TRUE(booked) << Deadlock("the booking of every member's game line");
  EXPECT_EQ(failures.load(), 0);
  for (int m = 0; m < kMembers; ++m) {
    std::shared_ptr<remote> member = host->lineFor(PhoneId(m)).second;
    if (!member) continue;
    std::lock_guard lock(member->gameBucket.mu);
    EXPECT_LE(member->gameBucket.tokens, 60);
    EXPECT_GE(member->gameBucket.tokens, 0);
  }
  const auto [carried, dropped] = host->GameCounts();
  EXPECT_EQ(carried + dropped, sent.load());
  EXPECT_GT(events.heard.load(), 0);
  done.store(true);
  for (std::thread& t : members)
    t.join();
  hub.join();
  StopAndForget(host);
}

}  // namespace host_games_race_test
}  // namespace palimbrosa::party::hosttest
