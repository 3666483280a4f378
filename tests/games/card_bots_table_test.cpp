// Whole games of the card and tile players at a table hosted by a hub, their decisions thought on
// a thread of their own and taken back on the test's games loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "games/card_bots.h"
#include "games/hub.h"
#include "games/rand.h"
#include "games/roster.h"
#include "games/thinking.h"
#include "hub_probe.h"
#include "party_hubs.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace card_bots_table_test {

// The bots' task: one thread running the decisions in turn. Back queues their answers for the
// games loop, which Settle runs once every decision given has come back.
class ThreadThinker final : public Thinker {
 public:
  ThreadThinker() : worker_([this] { run(); }) {}
  ~ThreadThinker() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void Think(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(f));
    ++pending_;
    cv_.notify_all();
  }
  void Back(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    back_.push_back(std::move(f));
  }
  void Settle() {
    std::deque<std::function<void()>> back;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ == 0; });
      back.swap(back_);
    }
    for (auto& f : back)
      f();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !work_.empty(); });
        if (done_ && work_.empty()) return;
        f = std::move(work_.front());
        work_.pop_front();
      }
      f();
      {
        std::lock_guard lock(mu_);
        --pending_;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_, back_;
  int pending_ = 0;
  bool done_ = false;
  std::thread worker_;
};

struct Game {
  std::string game;
  wire::Object opts;
  std::vector<const Bot*> bots;  // seat by seat, after this device's person when it plays
  bool person = false;           // this device's person plays seat 0, by the fifth level's rules
};

// Plays the game to its end; the number of ticks it took, -1 when it did not end.
int playOut(const Game& g, int64_t seed, std::vector<std::string>& records) {
  OneHubNet net;
  RecordingUI ui;
  ThreadThinker thinker;
  // Every read moves the search clock 1 ms on: a dominoes search ends after some 90,000 nodes.
  CountingThinkClock clock(1'000'000);
  auto hub = NewHub("pc-me", "Me", std::make_unique<JavaRand>(NewJavaRand(seed)), true);
  hub->Attach(&net, &ui);
  hub->SetThinker(&thinker);
  hub->SetThinkClock(&clock);
  hub->Start(true);
  hub->OnRoster({"pc-me"}, {"Me"}, 0);
  int64_t now = 1000;
  const std::string id = hub->OpenTable(g.game, &g.opts);
  Table* t = HubProbe::table(*hub, id);
  if (t == nullptr) return -1;
  for (size_t i = g.person ? 1 : 0, b = 0; i < t->Seats.size(); ++i, ++b) {
    t->Seats[i] = b < g.bots.size() ? std::string(g.bots[b]->ID) : "";
    t->Names[i] = b < g.bots.size() ? g.bots[b]->Label() : "";
  }
  if (!hub->StartGame(id, now)) return -1;
  int ticks = 0;
  JavaRand person = NewJavaRand(seed);
  for (; ticks < 20'000 && t->Status == 1; ++ticks) {
    now += 500;
    hub->Tick(now);
    thinker.Settle();
    const int seat = g.person && t->rules && !t->rules->Over() ? t->rules->Turn() : -1;
    if (seat >= 0 && t->order[static_cast<size_t>(seat)] == "pc-me") {
      const auto a = botPoker(t->rules->View(seat, now), seat, BotAtLevel(5), person);
      if (a) hub->Act(id, *a, now);
    }
  }
  hub->SetThinker(nullptr);
  records = ui.records;
  return t->Status == 1 ? -1 : ticks;
}

std::vector<const Bot*> botsFor(int seats, int first) {
  std::vector<const Bot*> bots;
  for (int s = 0; s < seats; ++s) {
    const int level = 1 + (first + 3 * s) % 11;
    bots.push_back(level == 11 ? &ZeboBot() : BotAtLevel(level));
  }
  return bots;
}

TEST(CardBotsAtATable, WholeGamesEndWithEveryBotActionTaken) {
  std::vector<Game> games;
  for (int i = 0; i < 100; ++i) {
    // With a person in play, hands go on until the person is out.
    const bool person = i % 2 == 0;
    games.push_back({"poker", {{"stack", 500}, {"up", 10}}, botsFor(2 + i % 4 - person, i), person});
    const bool teams = i % 3 == 0;
    games.push_back({"dominoes",
                     {{"mode", i % 2 == 0 ? "draw" : "block"}, {"teams", teams ? 1 : 0}, {"to", 0}},
                     botsFor(teams ? 4 : 2 + i % 3, i)});
    games.push_back({"rummy", {{"to", 0}}, botsFor(2 + i % 3, i)});
  }
  for (size_t i = 0; i < games.size(); ++i) {
    std::vector<std::string> records;
    const int ticks = playOut(games[i], static_cast<int64_t>(i) * 7 + 1, records);
    ASSERT_GE(ticks, 0) << games[i].game << " " << i;
    for (const std::string& r : records)
      ASSERT_EQ(r.find("was not taken"), std::string::npos) << games[i].game << " " << i << ": " << r;
  }
}

}  // namespace card_bots_table_test
}  // namespace palimbrosa::games
