// ZEBO at a chess table this PC hosts, through the whole App: the page challenges it and plays
// the first legal move of every view it gets, ZEBO thinks on the bots' task, and the games task
// keeps serving its steps meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tempdir.h"
#include "app/app.h"
#include "app/core/settings.h"
#include "app/core/watchdog.h"
#include "games/roster.h"
#include "gamespc.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace bots_test {

using Clock = std::chrono::steady_clock;
using testing::kMe;

TEST(GamesBots, ThePageLosesToZeboByMateWhileTheGamesTaskKeepsServing) {
  testing::TempDir home;
  testing::writeFile(home / "games-ladder.txt", "palimbrosa-ladder 11\n");
  testing::Peer p{kMe, "Alice", home / "settings.json"};
  Games& games = p.app->games();
  games.setPace([](std::stop_token st, int64_t) { return detail::waitOrStop(st, 5); });
  games.start();
  std::atomic<bool> started{false};
  ASSERT_TRUE(games.post([&] {
    games.hub()->Start(true);
    games.hub()->OnRoster({kMe}, {"Alice"}, games.now());
    started = true;
  }));
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  p.app->HandleMessage(R"({"m":"games","do":"challenge","game":"chess","level":11})");

  // Probes: how long a step waits for the games task.
  std::vector<int64_t> waits;
  std::atomic<int> inFlight{0};
  const auto probe = [&] {
    const Clock::time_point at = Clock::now();
    inFlight++;
    games.post([&, at] {
      waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at)
                          .count());
      inFlight--;
    });
  };

  const Clock::time_point start = Clock::now();
  int lastActed = -1;
  wire::Object board;
  while (Clock::now() - start < std::chrono::seconds(180)) {
    p.clock.Advance(100);  // the game clock runs: pauses and the picture's gap pass
    probe();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<wire::Object> pictures = p.page->named("games");
    if (pictures.empty()) continue;
    const wire::Object* t = wire::OptObject(&pictures.back(), "table");
    if (t == nullptr) continue;
    board = *t;
    if (wire::OptInt(t, "st", 0) == 2) break;
    const wire::List* legal = wire::OptArray(t, "legal");
    const int vr = wire::OptInt(t, "vr", -1);
    if (!wire::OptBool(t, "mm", false) || legal == nullptr || legal->empty() || vr == lastActed)
      continue;
    lastActed = vr;
    p.app->HandleMessage(
        fmt::format(R"({{"m":"games","do":"act","id":"{}","a":{{"k":"m","u":"{}"}}}})",
                    wire::OptString(t, "id", ""), (*legal)[0].text()));
  }
  ASSERT_TRUE(testing::eventually([&] { return inFlight.load() == 0; }));
  EXPECT_EQ(wire::OptInt(&board, "st", 0), 2) << "not over within 180 s";
  const wire::Object* view = wire::OptObject(&board, "v");
  EXPECT_EQ(wire::OptString(view, "why", ""), "mate");
  EXPECT_TRUE(p.notesStarting("WARN", "🎲 the games lost a move of the team").empty());

  std::sort(waits.begin(), waits.end());
  ASSERT_GT(waits.size(), 50u);
  const int64_t p99 = waits[waits.size() * 99 / 100];
  std::printf("%zu probes, p99 %lld µs, the game over after %lld ms\n", waits.size(),
              static_cast<long long>(p99),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                      .count()));
  EXPECT_LE(p99, 50000);
}

// A search on the bots' task reads its stop flag with its clock: when the App stops, every
// decision still thinking is told to stop.
TEST(GamesBots, TheAppsStopRaisesTheStopOfEveryDecisionInFlight) {
  testing::GamesPc pc;
  const games::StopFlag thinking = games::NewStopFlag();
  pc.games().stoppable(thinking);
  pc.p.app->Stop();
  EXPECT_TRUE(testing::eventually([&] { return thinking->load(); }));
}

}  // namespace bots_test
}  // namespace palimbrosa::app
