// The karaoke work queue and waiting for it: its last drain runs what is posted meanwhile; before
// it runs a waited-for closure runs on the caller's task, a failing closure does not keep the
// caller waiting and a slow one is given up on after 3 s; the snapshot holds the party as this
// PC sees it.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace karsnap_test {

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

TEST(KarActor, APostDuringTheLastDrainRunsAndOneAfterItIsRefused) {
  karActor q;
  std::stop_source stop;
  stop.request_stop();
  std::vector<std::string> ran;
  q.post([&] {
    ran.push_back("queued before the stop");
    EXPECT_TRUE(q.post([&] { ran.push_back("posted while closing"); }));
  });
  q.run(stop.get_token(), nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"queued before the stop", "posted while closing"}));
  EXPECT_FALSE(q.post([&] { ran.push_back("after the close"); }));
  EXPECT_EQ(ran.size(), 2u);
}

TEST(KarDoWait, GivesUpAfterThreeSecondsAndTheClosureStillEnds) {
  testing::Peer pc(kAlice, "Alice");
  pc.app->Start();
  ASSERT_TRUE(drained(*pc.app));  // the queue's task has begun
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto began = std::chrono::steady_clock::now();
  pc.app->karDoWait([&, released] {
    released.wait();
    finished = true;
  });
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(3900));
  EXPECT_EQ(pc.notes("WARN"),
            std::vector<std::string>{"🎤 the karaoke side did not answer in 3 s — carrying on"});
  EXPECT_FALSE(finished);
  // The closure takes a second longer than the wait, and still ends.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  release.set_value();
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_TRUE(finished);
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
  EXPECT_EQ(s.myId, kAlice);
  EXPECT_TRUE(s.isDeck);
  EXPECT_EQ(s.memberCount, 1);
  EXPECT_EQ(s.state.VideoId, "nowplaying1");
  pc.app->leaveParty("done");
  EXPECT_FALSE(pc.app->karSnap().inParty);
}

}  // namespace karsnap_test
}  // namespace palimbrosa::app::playtest
