// Speech mode under load: the queue's commits, the deck holder's play and pause and the speech
// commands all at once, with the health book asking about held starts. Nothing may deadlock, and
// once the speeches are over the music is left where a last command put it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_speech_race_test {

using namespace std::chrono_literals;

constexpr int kRounds = 150;

TEST(HostSpeech, RacingCommitsPlaysAndSpeechesNeitherRaceNorDeadlock) {
  HostFixtureOf<NotingListener> f;
  std::unique_ptr<Peer> bob =
      f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}}, racing::kDeadlockAfter);
  ASSERT_TRUE(bob) << racing::Deadlock("Bob's welcome");
  Host& host = *f.host;
  host.DjLoad("sSsSsSsSsS1", "S");
  const auto run = [](std::function<void(int)> step) {
    return std::async(std::launch::async, [step] {
      for (int i = 0; i < kRounds; i++) step(i);
    });
  };
  const wire::Object speechOn{{"speech", true}};
  const wire::Object speechOff{{"speech", false}};
  const wire::Object karaokeOff{{"on", false}};
  std::atomic<int> held{0};
  std::vector<std::future<void>> all;
  all.push_back(run([&](int i) { host.DjLoad(i % 2 ? "sSsSsSsSsS1" : "tTtTtTtTtT2", "song"); }));
  all.push_back(run([&](int i) {
    if (i % 2)
      host.DjPlay();
    else
      host.DjPause();
  }));
  all.push_back(run([&](int i) {
    const wire::Object* c = i % 3 == 0 ? &speechOn : i % 3 == 1 ? &speechOff : &karaokeOff;
    host.KaraokeCommandWhy(c);
  }));
  all.push_back(run([&](int) {
    if (host.speechColdCued()) held++;
    host.SingerDone("ph-bob", true);
  }));
  for (std::future<void>& done : all)
    ASSERT_EQ(done.wait_for(racing::kDeadlockAfter), std::future_status::ready)
        << racing::Deadlock("the end of a racing task");

  // The last speech ends, and nothing is held for it any more.
  host.KaraokeCommandWhy(&speechOff);
  EXPECT_FALSE(host.KaraokeState().Speech);
  EXPECT_FALSE(host.speechColdCued());
  host.DjPlay();
  EXPECT_TRUE(host.State().Playing);
}

}  // namespace host_speech_race_test
}  // namespace palimbrosa::party::hosttest
