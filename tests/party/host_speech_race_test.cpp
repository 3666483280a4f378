// Speech mode under load: the queue's commits, the deck holder's play and pause and the speech
// commands all at once, with the health book asking about held starts. Nothing may deadlock, and
// once the speeches are over the music is left where a last command put it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_speech_race_test {

using namespace std::chrono_literals;

constexpr int kRounds = 150;
const wire::Object kSpeechOn{{"speech", true}};
const wire::Object kSpeechOff{{"speech", false}};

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

// The deck holder's line commits a seek or a new song while the speech is starting, before the
// speech pauses the music: the speech pauses what that line made, and plays it again at its end.
TEST(HostSpeech, RacingSeekOrNewSongAsTheSpeechStartsIsWhatPausesAndComesBack) {
  struct Row {
    const char* what;
    wire::Object command;
    std::string video, file;
    int64_t pos;
  };
  const std::vector<Row> rows = {
      {"a seek to 1:00", {{"type", "cmd_seek"}, {"posMs", 60000}}, "sSsSsSsSsS1", "", 60000},
      {"a music file loaded",
       {{"type", "cmd_load_file"},
        {"fileId", "f1"},
        {"fileName", "F"},
        {"fileSize", 6'000'000},
        {"srvIp", "127.0.0.9"},
        {"srvPort", 8080}},
       "",
       "f1",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HostFixtureOf<NotingListener> f;
    std::unique_ptr<Peer> bob =
        f.Join("127.0.0.2", "ph-bob", {{"name", "Bob"}}, racing::kDeadlockAfter);
    ASSERT_TRUE(bob) << racing::Deadlock("Bob's welcome");
    Host& host = *f.host;
    ASSERT_TRUE(host.HostHandDeck("ph-bob"));
    host.DjLoad("sSsSsSsSsS1", "S");
    f.Advance(10000);
    ASSERT_TRUE(host.State().Playing);

    bool answered = false;
    host.speechPauseSeam = [&] {
      bob->Say(row.command);
      bob->Say(R"({"type":"ping","t0":1})");
      answered = bob->NextOf("pong", racing::kDeadlockAfter).has_value();
    };
    host.KaraokeCommandWhy(&kSpeechOn);
    host.speechPauseSeam = nullptr;
    ASSERT_TRUE(answered) << racing::Deadlock("the answer to Bob's command");
    wire::PlaybackState st = host.State();
    EXPECT_FALSE(st.Playing);
    EXPECT_EQ(st.VideoId, row.video);
    EXPECT_EQ(st.FileId, row.file);
    EXPECT_EQ(st.PosMs, row.pos);

    host.KaraokeCommandWhy(&kSpeechOff);
    st = host.State();
    EXPECT_TRUE(st.Playing);
    EXPECT_EQ(st.VideoId, row.video);
    EXPECT_EQ(st.FileId, row.file);
    EXPECT_EQ(st.PosMs, row.pos);
  }
}

}  // namespace host_speech_race_test
}  // namespace palimbrosa::party::hosttest
