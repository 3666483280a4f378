// Waiting for the karaoke work queue: before it runs the closure runs on the caller's task, and
// a failing closure does not keep the caller waiting; the snapshot holds the party as this PC
// sees it.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace {

TEST(KarDoWait, RunsOnTheCallerWhenTheQueueIsNotRunning) {
  testing::Peer pc(kAlice, "Alice");
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  pc.app->karDoWait([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller) << "not started";
  pc.app->Start();
  ASSERT_TRUE(drained(*pc.app));  // the queue's task has begun
  pc.app->karDoWait([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_NE(ranOn, caller) << "running";
  pc.app->Stop();
}

TEST(KarDoWait, AFailingClosureEndsTheWaitAtOnce) {
  testing::Peer pc(kAlice, "Alice");
  pc.app->Start();
  const auto began = std::chrono::steady_clock::now();
  pc.app->karDoWait([] { throw std::runtime_error("broken step"); });
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return pc.linesWith("internal error in karaoke: ") == 1; }));
  EXPECT_EQ(pc.linesWith("did not answer in 3 s"), 0);
  pc.app->Stop();
}

TEST(KarSnap, TheHostsPartyAsThisPCSeesIt) {
  Hosting pc;
  pc.load("nowplaying1", "Now");
  const karSnapshot s = pc.app->karSnap();
  EXPECT_EQ(s.role, 1);
  EXPECT_TRUE(s.inParty);
  EXPECT_TRUE(s.host);
  EXPECT_FALSE(s.client);
  EXPECT_EQ(s.me, kAlice);
  EXPECT_TRUE(s.holdsDeck);
  EXPECT_EQ(s.memberCount, 1);
  EXPECT_EQ(s.state.VideoId, "nowplaying1");
  pc.app->leaveParty("done");
  EXPECT_FALSE(pc.app->karSnap().inParty);
}

}  // namespace
}  // namespace palimbrosa::app::playtest
