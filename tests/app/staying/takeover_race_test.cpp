// The take-over racing what can end it: the ladder's other end, the person leaving, and a redial
// welcomed meanwhile. Built again under ThreadSanitizer; whatever the order, this PC is left in
// one party or none: the host it became, listening and announced; a member's welcomed line with
// no port open; or out, with nothing left behind.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "../race_wait.h"
#include "app/core/proxy.h"
#include "takeover_fixture.h"

#if defined(__SANITIZE_THREAD__)
// GCC 12's std::atomic<std::shared_ptr> ends a load with a relaxed unlock of its lock bit, so
// ThreadSanitizer takes a store after a load on another thread for a race (google/sanitizers
// issue 1558). The party line keeps its connection in one, loaded by a take-over that closes a
// line while the line stores its connection.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
#endif

namespace palimbrosa::app {
namespace takeover_race_test {

using namespace lostparty;
using racing::Deadlock;
using testing::eventuallyOrDeadlock;

constexpr int kRounds = 6;

// The successor with its karaoke work queue running, as in the program: the take-over and
// leaving both end the karaoke side there. The clock stands still, so the ladder ends only when
// the test says.
struct Racing : Successor {
  Racing() { app->Start(); }
  ~Racing() { DesktopProxy.Exchange(proxyWas); }
  bool hostLost() { return inParty() && lost(); }

  // No desktop proxy: vetting the song asks for one, and the desktop settings library answers
  // on a worker thread of its own that ThreadSanitizer cannot see into.
  std::shared_ptr<winProxy> proxyWas = DesktopProxy.Exchange(
      std::make_shared<winProxy>([] { return playable::DesktopProxySettings{}; }));
};

// Both ends of the ladder and the person leaving, at once: out, with no port or announcement
// left behind, and one take-over begun at the most.
TEST(TakeoverRace, TwoLadderEndsAndALeave) {
  for (int round = 0; round < kRounds; round++) {
    Racing f;
    ASSERT_TRUE(f.hostLost()) << round << ": " << Deadlock("the loss of the host");
    std::latch go(3);
    {
      std::jthread one([&] {
        go.arrive_and_wait();
        f.app->staying().electOrDial();
      });
      std::jthread two([&] {
        go.arrive_and_wait();
        f.app->staying().electOrDial();
      });
      std::jthread out([&] {
        go.arrive_and_wait();
        f.app->leaveParty("the person left");
      });
    }
    Lost::settle();
    // Leaving ends whatever the take-over opened, however late its tasks run.
    EXPECT_TRUE(eventuallyOrDeadlock([&] {
      return f.role() == 0 && !f.listening() && !f.announcing();
    })) << round << ": " << Deadlock("the way out of the party");
    EXPECT_LE(f.linesWith("host gone — this PC takes the party over"), 1) << f.dump();
    EXPECT_EQ(f.role(), 0) << round << "\n" << f.dump();
    EXPECT_FALSE(f.listening()) << round << "\n" << f.dump();
    EXPECT_FALSE(f.announcing()) << round << "\n" << f.dump();
  }
}

// A redial to where the party went on, welcomed while the take-over runs: either the take-over
// wins (hosting, no member line) or the welcome does (a member, no port), and a welcomed line
// lost later ends in a take-over after all.
TEST(TakeoverRace, ARedialWelcomedDuringTheTakeOver) {
  for (int round = 0; round < kRounds; round++) {
    Racing f;
    ASSERT_TRUE(f.hostLost()) << round << ": " << Deadlock("the loss of the host");
    volumetest::ScriptedHost den;
    std::latch go(2);
    {
      std::jthread answer([&] {
        if (den.accept(2000)) den.write(denWelcome());
      });
      // Later rounds give the welcome a longer head start (1 ms to 1 s), so that both can win.
      std::jthread end([&] {
        go.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << (2 * round)));
        f.app->staying().electOrDial();
      });
      std::jthread redial([&] {
        go.arrive_and_wait();
        f.app->staying().redialLater(0, "127.0.0.1", den.port(), "the party again");
      });
    }
    int role = -1;
    ASSERT_TRUE(eventuallyOrDeadlock([&] {
      const wire::Object v = f.lastParty();
      role = wire::OptInt(&v, "role", -1);
      return (role == 1 && f.linesWith("took over \"Fun\"") == 1) ||
             (role == 2 && wire::OptBool(&v, "connected", false));
    })) << round
        << ": " << Deadlock("a winner") << "\n"
        << f.dump();
    Lost::settle();
    ASSERT_EQ(f.role(), role) << round << "\n" << f.dump();
    // The host's port and announcement follow the winner, however late its tasks run.
    EXPECT_TRUE(eventuallyOrDeadlock([&] {
      return f.listening() == (role == 1) && f.announcing() == (role == 1);
    })) << round
        << ": " << Deadlock("the winner's port and announcement");
    EXPECT_EQ(f.listening(), role == 1) << round << "\n" << f.dump();
    EXPECT_EQ(f.announcing(), role == 1) << round << "\n" << f.dump();
    if (role == 2) {
      EXPECT_TRUE(f.denLost(den)) << round << "\n" << f.dump();
    }
  }
}

}  // namespace takeover_race_test
}  // namespace palimbrosa::app
