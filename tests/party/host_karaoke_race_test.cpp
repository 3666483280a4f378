// The host's karaoke record under load: four phones ask, sing and command while the host PC's own
// page does the same and newcomers join. Every phone must end with the record the host holds,
// whether its last word was a "karaoke" line or its welcome.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../race_wait.h"
#include "host_peers.h"
#include "party/host.h"
#include "wire/codec.h"

namespace palimbrosa::party::hosttest {
namespace host_karaoke_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;
using racing::kDeadlockAfter;

constexpr int kRounds = 40;

// A phone whose reader task keeps the last karaoke record it was sent, from a line or a welcome.
class Listening {
 public:
  Listening(int port, const std::string& ip, const std::string& id)
      : peer(std::make_unique<Peer>(ip, port)) {
    peer->Hello(id, {{"name", id}});
    reader = std::thread([this] {
      while (!stop.load()) {
        std::optional<std::string> line = peer->Next(50ms);
        if (!line) continue;
        base::Result<wire::Object> o = wire::Decode(*line);
        if (!o.ok()) continue;
        const std::string type = wire::OptString(&*o, "type", "");
        std::lock_guard lock(mu);
        if (type == "karaoke") {
          last = wire::KaraokeStateFromJSON(&*o);
        } else if (type == "welcome") {
          lineBeforeWelcome = last;
          last = wire::KaraokeStateFromJSON(wire::OptObject(&*o, "karaoke"));
          welcome = last;
          welcomed = true;
        }
      }
    });
  }
  ~Listening() {
    stop.store(true);
    reader.join();
  }
  std::optional<wire::KaraokeState> lastRecord() {
    std::lock_guard lock(mu);
    return last;
  }
  bool isWelcomed() {
    std::lock_guard lock(mu);
    return welcomed;
  }
  // A karaoke line that came before the welcome, when its record is not the welcome's.
  std::optional<wire::KaraokeState> lineNewerThanWelcome() {
    std::lock_guard lock(mu);
    if (!welcomed || !lineBeforeWelcome || *lineBeforeWelcome == *welcome) return std::nullopt;
    return lineBeforeWelcome;
  }
  void say(const wire::Object& line) { peer->Say(line); }

 private:
  std::unique_ptr<Peer> peer;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<wire::KaraokeState> last;
  std::optional<wire::KaraokeState> lineBeforeWelcome;
  std::optional<wire::KaraokeState> welcome;
  bool welcomed = false;
};

bool AllWelcomed(const std::vector<std::unique_ptr<Listening>>& phones) {
  return Eventually(
      [&] {
        for (const auto& p : phones)
          if (!p->isWelcomed()) return false;
        return true;
      },
      kDeadlockAfter);
}

TEST(HostKaraoke, RacingAsksCommandsAndNewcomersLeaveEveryPhoneWithTheHostsRecord) {
  HostFixture f;
  std::vector<std::unique_ptr<Listening>> phones;
  std::vector<std::string> ids;
  for (int i = 0; i < 4; i++) {
    ids.push_back("ph-" + std::to_string(i));
    phones.push_back(
        std::make_unique<Listening>(f.port, "127.0.0." + std::to_string(10 + i), ids.back()));
  }
  ASSERT_TRUE(AllWelcomed(phones)) << Deadlock("a welcome");
  ASSERT_TRUE(f.host->HostHandDeck(ids[0]));

  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        phones[i]->say({{"type", "sing_request"}, {"kw", 2}, {"sp", r % 3 == 0 ? 1 : 0}});
        if (i == 0) {
          phones[0]->say({{"type", "cmd_karaoke"}, {"approve", ids[r % 4]}});
          if (r % 7 == 0) phones[0]->say({{"type", "cmd_karaoke"}, {"on", r % 2 == 0}});
          phones[0]->say({{"type", "cmd_karaoke"}, {"deny", ids[(r + 1) % 4]}});
        }
        phones[i]->say({{"type", "sing_request"}, {"done", true}, {"hb", r % 5 == 0 ? 1 : 0}});
      }
    });
  }
  tasks.emplace_back([&] {
    const std::string me = "pc-00000000000000aa";
    for (int r = 0; r < kRounds; r++) {
      f.host->SingRequestKind(me, "Host PC", r % 2 == 0);
      const wire::Object approve{{"approve", r % 3 == 0 ? me : ids[r % 4]}};
      f.host->KaraokeCommandWhy(&approve);
      const wire::Object lyrics{{"lyrics", r % 2 == 0}};
      f.host->KaraokeCommandWhy(&lyrics);
      f.host->SingerDone(me, r % 4 == 0);
    }
  });
  std::vector<std::unique_ptr<Listening>> newcomers;
  std::mutex newcomersMu;
  tasks.emplace_back([&] {
    for (int i = 0; i < 6; i++) {
      auto p = std::make_unique<Listening>(f.port, "127.0.0." + std::to_string(40 + i),
                                           "ph-new" + std::to_string(i));
      std::lock_guard lock(newcomersMu);
      newcomers.push_back(std::move(p));
      std::this_thread::sleep_for(5ms);
    }
  });
  for (std::thread& t : tasks)
    t.join();

  // Once the lines are quiet, every phone's last word is the record that holds.
  const auto allHold = [&] {
    const wire::KaraokeState held = f.host->KaraokeState();
    for (auto* group : {&phones, &newcomers}) {
      for (auto& p : *group) {
        const std::optional<wire::KaraokeState> last = p->lastRecord();
        if (!last || !(*last == held)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(allHold, kDeadlockAfter))
      << "a phone was left with a record other than the host's, or " << Deadlock("its last line");
  EXPECT_EQ(newcomers.size(), 6u);
}

// Newcomers say hello one at a time while the host PC's page keeps changing the karaoke record
// and the queue's lines keep the host busy: a welcome must never carry a record older than a
// "karaoke" line its newcomer was sent before it.
TEST(HostKaraoke, RacingWelcomesAgainstKaraokeChangesNeverGoBack) {
  HostFixture f;
  // A long queue makes every queue line slow to write, and the welcome waits for those.
  for (int i = 0; i < 150; i++) {
    wire::QueueItem item;
    const std::string n = std::to_string(i);
    item.VideoId = "q" + std::string(10 - n.size(), '0') + n;
    item.Title = "A song with a rather long title to write out, number " + n;
    f.host->QueueAdd("Host PC", "pc-00000000000000aa", item);
  }
  const std::string qid = f.host->Queue().front().Qid;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) f.host->QueueVote("pc-00000000000000aa", qid);
  });
  std::thread changes([&] {
    for (int i = 0; !stop.load(); i++) {
      const wire::Object lyrics{{"lyrics", i % 2 == 0}};
      f.host->KaraokeCommandWhy(&lyrics);
    }
  });
  int behind = 0;
  for (int i = 0; i < 40; i++) {
    Listening newcomer(f.port, "127.0.1." + std::to_string(10 + i), "ph-n" + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return newcomer.isWelcomed(); }, kDeadlockAfter))
        << Deadlock("newcomer " + std::to_string(i) + "'s welcome");
    behind += newcomer.lineNewerThanWelcome() ? 1 : 0;
  }
  stop.store(true);
  busy.join();
  changes.join();
  EXPECT_EQ(behind, 0) << "welcomes older than a karaoke line before them";
}

// Karaoke versions found from the look-up's thread while the deck loads and plays, the queue
// moves on, the master switches karaoke and hands the mic, turns end, a take-over brings the song
// back and the clock runs the stage watch: every path that takes the stage lock at once. The
// test passes when everything returns (no deadlock) and, under ThreadSanitizer, with no report.
TEST(HostKaraoke, RacingVersionsLoadsAndTurnsNeitherRaceNorDeadlock) {
  HostFixture f;
  f.host->SetStageAware(true);
  std::vector<std::unique_ptr<Listening>> phones;
  for (int i = 0; i < 2; i++)
    phones.push_back(std::make_unique<Listening>(f.port, "127.0.0." + std::to_string(20 + i),
                                                 "ph-v" + std::to_string(i)));
  ASSERT_TRUE(AllWelcomed(phones)) << Deadlock("a welcome");
  const std::string me = "pc-00000000000000aa";
  const std::vector<std::string> songs = {"racesong001", "racesong002", "racesong003"};
  const std::vector<std::string> versions = {"racekar0001", "racekar0002", "racekar0003"};
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  tasks.emplace_back([&] {
    for (int r = 0; r < kRounds * 4; r++) {
      const std::string& song = songs[r % 3];
      f.host->SetKaraokeLooking(song);
      f.host->SetKaraokeVersion(song, r % 5 == 0 ? "" : versions[r % 3], "Version");
      f.host->SwapKaraokeVersion(song, versions[(r + 1) % 3], "Other version", "Song");
      f.host->SetKaraokeDelayAt((r * 37) % 1500, f.clock.NowMs());
    }
  });
  tasks.emplace_back([&] {
    for (int r = 0; r < kRounds * 4; r++) {
      f.host->DjLoad(songs[(r + 1) % 3], "Song");
      f.host->QueueAdd("Host PC", me, wire::YtQueueItem(songs[(r + 2) % 3], "Queued"));
      if (r % 2 == 0) f.host->QueueNext();
      f.host->DjPause();
      f.host->DjPlay();
      f.host->NotifyEnded();
    }
  });
  tasks.emplace_back([&] {
    for (int r = 0; r < kRounds * 4; r++) {
      const wire::Object on{{"on", r % 3 != 2}};
      f.host->KaraokeCommandWhy(&on);
      f.host->SingRequestKind(me, "Host PC", false);
      const wire::Object approve{{"approve", me}};
      f.host->KaraokeCommandWhy(&approve);
      f.host->SingerDone(me, r % 2 == 0);
      f.host->BackToSongAfterTakeOver();
      f.host->stageNow();
    }
  });
  std::thread clock([&] {
    while (!done.load()) {
      f.Advance(700);
      std::this_thread::yield();
    }
  });
  for (std::thread& t : tasks)
    t.join();
  done.store(true);
  clock.join();
  // Still answering: a last command goes through and the record is read.
  const wire::Object off{{"on", false}};
  EXPECT_EQ(f.host->KaraokeCommandWhy(&off), "");
  EXPECT_FALSE(f.host->KaraokeState().On);
}

}  // namespace host_karaoke_race_test
}  // namespace palimbrosa::party::hosttest
