// The DJ set under load: eight phones flood effects while the deck moves among them, mixes are
// armed, cancelled and fired, the song is sought, the console loads and hands over and members
// vote, all from threads of their own, with the host's timers run by a clock thread of its own.
// Nothing may race or lock up, and once the flood is over a newcomer hears exactly the effects
// the host keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../race_wait.h"
#include "host_dj_kit.h"

namespace palimbrosa::party::hosttest {
namespace host_djset_race_test {

using namespace std::chrono_literals;
using racing::Deadlock;
using racing::kDeadlockAfter;

constexpr int kPhones = 8;
constexpr int kRounds = 150;
constexpr int kNewcomers = 6;

wire::Object effect(int i) {
  static const char* const kNames[] = {"lpf", "echo", "eqlo", "gate", "roll", "brake", "hpf"};
  const std::string name = kNames[i % 7];
  wire::Object line{{"type", "cmd_djfx"}, {"fx", name}, {"v", (i % 11) / 10.0}, {"on", i % 3 != 0}};
  if (name == "roll") line["div"] = 1;
  return line;
}

TEST(HostDjSet, RacingFloodsMixesHandoversAndNewcomers) {
  DjFixture f;
  std::vector<std::unique_ptr<Peer>> phones;
  for (int i = 0; i < kPhones; i++) {
    phones.push_back(f.Join("127.0.1." + std::to_string(10 + i), PhoneId(i)));
    ASSERT_TRUE(phones.back()) << i;
  }
  f.PlayFile("fileA");

  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> threads;
  auto spawn = [&](std::function<void()> fn) {
    running.fetch_add(1);
    threads.emplace_back([&, fn = std::move(fn)] {
      fn();
      running.fetch_sub(1);
    });
  };
  // The host's timers, on a thread of their own as the timer task would run them.
  std::thread clockTask([&] {
    while (!stop.load()) {
      f.Advance(40);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int p = 0; p < kPhones; p++) {
    spawn([&, p] {
      for (int i = 0; i < kRounds; i++) {
        phones[p]->Say(effect(i + p));
        if (i % 10 == 0) Skim(*phones[p]);
      }
    });
  }
  spawn([&] {
    for (int i = 0; i < kRounds; i++) {
      f.host->setDj(i % 3 == 0 ? f.host->HostId() : PhoneId(i % kPhones));
      f.host->DjFx(Fx(i % 2 ? "eqhi" : "rev", i % 4 != 0, 0.3));
      std::this_thread::sleep_for(1ms);
    }
  });
  spawn([&] {
    for (int i = 0; i < kRounds / 3; i++) {
      const std::string file = "f" + std::to_string(i % 5);
      f.host->QueueAdd("Bo", PhoneId(i % kPhones),
                       wire::FileQueueItem(file, 1000, kDjSrv, kDjPort, file));
      // A bar a few seconds on, past most of the next file's copy wait.
      const int64_t at = f.host->State().PosAt(f.clock.NowMs()) + 3000;
      if (i % 4 == 0)
        f.host->DjMixNextWith(0, 120, 0, 0, 120, i % 8 ? "cut" : "", 8, static_cast<double>(at));
      if (i % 12 == 5) f.host->DjMixCancel();
      if (i % 10 == 7) f.host->DjSeek(1000 * i);
      if (i % 7 == 3) f.host->DjBeatJump(i % 2 ? 4 : -4, 0, 0, 500);
      std::this_thread::sleep_for(5ms);
    }
  });
  spawn([&] {
    for (int i = 0; i < kRounds / 3; i++) {
      const std::string file = "c" + std::to_string(i % 4);
      if (i % 4 == 0)
        f.host->DjConsoleLoad("DJ", wire::FileQueueItem(file, 1000, kDjSrv, kDjPort, file));
      const std::vector<wire::QueueItem> q = f.host->Queue();
      if (!q.empty()) f.host->QueueVote(PhoneId(i % kPhones), q.back().Qid);
      if (i % 6 == 5) {
        f.host->DjConsoleLive(wire::FileQueueItem(file, 1000, kDjSrv, kDjPort, file), 0,
                              f.clock.NowMs() + 2000, true, "fade", 4, 120, 122);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::unique_ptr<Peer>> newcomers;
  spawn([&] {
    for (int i = 0; i < kNewcomers; i++) {
      std::unique_ptr<Peer> p = f.Join("127.0.2." + std::to_string(10 + i),
                                       "new-" + std::to_string(i), {}, kDeadlockAfter);
      EXPECT_TRUE(p) << Deadlock("newcomer " + std::to_string(i) + "'s welcome");
      if (p) newcomers.push_back(std::move(p));
    }
  });

  const bool ended = Eventually([&] { return running.load() == 0; }, kDeadlockAfter);
  stop.store(true);
  clockTask.join();
  for (std::thread& t : threads)
    t.join();
  ASSERT_TRUE(ended) << Deadlock("the end of the flood");

  // A newcomer during the flood heard at most one snapshot, of kept effects only.
  for (auto& p : newcomers) {
    // Only the snapshots are read closely: the flood's queue lines are long.
    std::vector<wire::Object> all;
    p->Say(R"({"type":"ping"})");
    while (std::optional<std::string> text = p->Next(kDeadlockAfter)) {
      if (text->find(R"("type":"pong")") != std::string::npos) break;
      if (text->find(R"("type":"djfx_all")") == std::string::npos) continue;
      if (base::Result<wire::Object> o = wire::Decode(*text); o.ok()) all.push_back(*o);
    }
    EXPECT_LE(all.size(), 1u);
    for (const wire::Object& line : all)
      for (const auto& [name, value] : *wire::OptObject(&line, "fx"))
        EXPECT_FALSE(wire::DjFxMoment(name)) << name;
  }

  // Every armed mix fires or lets go; then a last burst on whatever song the race left, and
  // every effect still pending goes out.
  f.host->DjMixCancel();
  for (int i = 0; i < 10; i++)
    f.Advance(1000);
  ASSERT_TRUE(f.host->setDj(PhoneId(0)));
  Skim(*phones[0]);
  for (int i = 1; i <= 12; i++)
    phones[0]->Say(effect(i));
  phones[0]->Say(R"({"type":"ping"})");
  ASSERT_TRUE(phones[0]->NextOf("pong", kDeadlockAfter)) << Deadlock("the burst's pong");
  for (int i = 0; i < 10; i++)
    f.Advance(100);
  for (auto& p : phones)
    Skim(*p);
  const std::unique_ptr<Peer> last = f.Join("127.0.3.10", "new-last", {}, kDeadlockAfter);
  ASSERT_TRUE(last) << Deadlock("the last newcomer's welcome");
  const std::vector<wire::Object> got = DjFixture::Of(DjFixture::LinesAfter(*last), "djfx_all");
  const wire::DjFxMap kept = f.host->DjFxNow();
  ASSERT_FALSE(kept.empty());
  if (kept.empty()) {
    EXPECT_TRUE(got.empty());
  } else {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(wire::Encode(got[0]), wire::Encode(wire::DjFxAllJSON(f.host->State().Seq, kept)));
  }
}

}  // namespace host_djset_race_test
}  // namespace palimbrosa::party::hosttest
