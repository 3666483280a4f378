// The bots of eight tables think on a team thread of their own while the games thread ticks,
// closes tables and opens them again, stops and restarts the hub and plays at two of them:
// under ThreadSanitizer no report, and no decision taken on a state it was not thought for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "games/chess_rules.h"
#include "games/hub.h"
#include "games/roster.h"
#include "hub_probe.h"
#include "party_hubs.h"

namespace palimbrosa::games {
namespace table_bots_race_test {

// A queue served by a thread of its own.
class Task {
 public:
  Task() : thread_([this] { loop(); }) {}
  // Posted work still runs before the join: loop() returns only once done_ is set and the queue is
  // empty. done_ changes under mu_, so the waiting thread can't miss it between testing its
  // condition and going to sleep.
  ~Task() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(f));
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      // f runs unlocked, so other threads can post meanwhile and f itself may post to this same
      // Task; with mu_ held, that post would deadlock.
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool done_ = false;
  // Declared last so that the mutex, condition variable, queue and flag exist before loop() starts
  // using them.
  std::thread thread_;
};

struct TeamThinker final : Thinker {
  explicit TeamThinker(Task& games) : games(games) {}
  void Think(std::function<void()> f) override { team.post(std::move(f)); }
  void Back(std::function<void()> f) override {
    backs++;
    games.post(std::move(f));
  }
  // Atomic because the test's own thread reads it while Back may still be counting.
  std::atomic<int> backs{0};
  Task& games;
  Task team;
};

struct QuietNet final : Net {
  int64_t Now() override { return now; }
  void Send(const Targets&, const wire::Object&) override {}
  int64_t now = 0;
};

TEST(TableBotsRace, EightTablesWhileTheGamesTaskClosesRestartsAndActs) {
  QuietNet net;
  RecordingUI ui;
  std::unique_ptr<Hub> hub = NewHub("pc-me", "Me", std::make_unique<JavaRand>(77), true);
  CountingThinkClock clock(1'000'000);  // read by the team thread alone
  std::atomic<int> served{0};
  int backs = 0;
  {
    // games is built before thinker and so destroyed after it: the team thread is joined while its
    // last decisions can still post here.
    Task games;
    TeamThinker thinker(games);
    const auto open = [&](int i, int64_t now) {
      const bool mine = i < 2;
      Table t = newTable("r" + std::to_string(i), "chess");
      t.Host = "pc-me";
      // Levels run from 1 to 4: table 5 seats levels 2 and 3, table 7 levels 4 and 1.
      t.order = {std::string(BotAtLevel(1 + i % 4)->ID),
                 mine ? std::string("pc-me") : std::string(BotAtLevel(1 + (i + 1) % 4)->ID)};
      t.Seats = t.order;
      t.Names = t.order;
      // Tables 0, 3 and 6 play with a one-minute clock, the others with 0.
      t.rules = NewChess(i % 3 == 0 ? 1 : 0, 0, now);
      t.goneSince.assign(2, 0);
      t.abandoned.assign(2, false);
      t.Status = 1;
      HubProbe::put(*hub, std::move(t));
    };
    const auto start = [&](int64_t now) {
      hub->Start(true);
      hub->OnRoster({"pc-me"}, {"Me"}, now);
      for (int i = 0; i < 8; i++)
        open(i, now);
    };
    games.post([&] {
      hub->Attach(&net, &ui);
      hub->SetThinker(&thinker);
      hub->SetThinkClock(&clock);
      start(0);
    });
    for (int step = 1; step <= 1500; step++) {
      // step is copied because the loop moves on while the task waits in the queue.
      games.post([&, step] {
        const int64_t now = step * 250;
        net.now = now;
        hub->Tick(now);
        const std::string id = "r" + std::to_string(step % 8);
        // The restart is tested first, so step 1261 (13 × 97) restarts the hub instead of
        // reopening one table.
        if (step % 97 == 0) {
          hub->Stop();
          start(now);
        } else if (step % 13 == 0) {
          hub->CloseTable(id, now);
          open(step % 8, now);
        } else if (const Table* t = hub->Table(id); t && t->Status == 2) {
          hub->Again(id, now);
        } else if (t && t->rules && step % 2 == 0) {
          // This device's person plays at the first two tables: moves, draw offers, resigns.
          const auto& chess = dynamic_cast<const ChessRules&>(*t->rules);
          // Looked up on each turn, since a new game can swap the colours.
          const int me = t->order[0] == "pc-me" ? 0 : t->order[1] == "pc-me" ? 1 : -1;
          if (me >= 0 && chess.Position().Side == me && !chess.Over()) {
            const MoveList legal = chess.Position().Legal();
            wire::Object a{{"k", "m"}, {"u", uciOf(legal[step % legal.size()])}};
            if (step % 11 == 0) a = {{"k", "draw"}};
            // The last match wins: step 88 offers a draw, step 712 resigns, if it is this side's
            // turn.
            if (step % 89 == 0) a = {{"k", "resign"}};
            hub->Act(id, a, now);
          }
        }
        served++;
      });
      if (step % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The queued steps refer to open and start, which go out of scope before games is joined, so
    // all 1500 must finish here.
    while (served.load() < 1500)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    games.post([&] { hub->Stop(); });
    backs = thinker.backs.load();
  }
  // Both threads are joined by now, so the records need no lock.
  for (const std::string& line : ui.records)
    EXPECT_EQ(line.find("not taken"), std::string::npos) << line;
  // Without this, bots that never thought would pass the check above.
  EXPECT_GT(backs, 50) << "the bots' decisions came back";
}

}  // namespace table_bots_race_test
}  // namespace palimbrosa::games
