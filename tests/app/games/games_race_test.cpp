// The games under load while a poker game plays at a table this PC hosts: the page's commands on
// the pump, three phones' game lines on their readers, member lists, renames, song starts and
// the tick at once. Under ThreadSanitizer the hub's outlets also check that every call of the hub
// runs on the games task.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../phone.h"
#include "../race_wait.h"
#include "../restore.h"
#include "app/app.h"
#include "app/core/watchdog.h"
#include "gamespc.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace games_race_test {

using testing::eventuallyOrDeadlock;
using testing::kMe;
using testing::Phone;
using wire::Object;

TEST(GamesRace, PageLinesMembersRenamesSongsAndTicksAroundAPokerGame) {
  // Poker is offered.
  testing::Restore family(gamesPackageFamily, [] { return std::string(); });
  testing::Peer p{kMe, "Alice"};
  Games& games = p.app->games();
  // Ticks as fast as the task takes them.
  games.setPace([](std::stop_token st, int64_t) { return detail::waitOrStop(st, 2); });
  games.start();
  const int port = p.host(false);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 1; i <= 3; ++i) {
    phones.push_back(std::make_unique<Phone>(port, "ph-" + std::to_string(i),
                                             "P" + std::to_string(i), Object{{"gm", 1}}));
    ASSERT_TRUE(phones.back()->next("welcome"))
        << racing::Deadlock("phone " + std::to_string(i), std::chrono::seconds(10));
  }

  ASSERT_TRUE(eventuallyOrDeadlock([&] {
    p.clock.Advance(100);  // past the picture's gap
    const std::vector<Object> pictures = p.page->named("games");
    return !pictures.empty() && wire::OptBool(&pictures.back(), "on", false);
  })) << racing::Deadlock("games on in the party");
  p.app->HandleMessage(R"({"m":"games","do":"open","game":"poker"})");
  std::string table;
  ASSERT_TRUE(eventuallyOrDeadlock([&] {
    p.clock.Advance(100);  // past the picture's gap
    const std::vector<Object> pictures = p.page->named("games");
    table = pictures.empty() ? "" : wire::OptString(&pictures.back(), "my", "");
    return !table.empty();
  })) << racing::Deadlock("the poker table");
  const auto toHost = [&](Phone& ph, const Object& g) {
    ph.say({{"type", "cmd_game"}, {"to", wire::List{kMe}}, {"g", g}});
  };
  toHost(*phones[0], {{"k", "sit"}, {"tb", table}});
  toHost(*phones[1], {{"k", "sit"}, {"tb", table}});
  ASSERT_TRUE(eventuallyOrDeadlock([&] {
    p.clock.Advance(100);  // past the picture's gap
    const std::vector<Object> pictures = p.page->named("games");
    const Object* board = pictures.empty() ? nullptr : wire::OptObject(&pictures.back(), "table");
    const wire::List* s = wire::OptArray(board, "s");
    return s != nullptr && !(*s)[1].isNull() && !(*s)[2].isNull();
  })) << racing::Deadlock("two phones seated");
  p.app->HandleMessage(fmt::format(R"({{"m":"games","do":"start","id":"{}"}})", table));

  const std::vector<wire::Member> all = {
      {kMe, "Alice"}, {"ph-1", "P1"}, {"ph-2", "P2"}, {"ph-3", "P3"}};
  // The watcher comes and goes from the party; the players stay.
  const std::vector<wire::Member> fewer = {{kMe, "Alice"}, {"ph-1", "P1"}, {"ph-2", "P2"}};
  const char* actions[] = {"call", "check", "fold", "raise"};
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  // The phones' game lines: actions, a watcher coming and going, hellos.
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&, i] {
      Phone& ph = *phones[static_cast<size_t>(i)];
      for (int n = 0; !done; ++n) {
        if (i == 2) {
          toHost(ph, {{"k", n % 2 ? "watch" : "unwatch"}, {"tb", table}});
        } else {
          toHost(ph,
                 {{"k", "a"}, {"tb", table}, {"a", Object{{"k", actions[n % 4]}, {"amt", 40}}}});
        }
        if (n % 16 == 0) toHost(ph, {{"k", "hi"}, {"nm", ph.id}});
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  // Member lists, renames and song starts, as the party's tasks bring them.
  others.emplace_back([&] {
    for (int n = 0; !done; ++n) {
      p.app->OnMembersChanged(n % 2 ? all : fewer);
      games.rename();
      games.songStarted(wire::PlaybackState{});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Game time runs on, so the poker clock forces moves.
  others.emplace_back([&] {
    while (!done) {
      p.clock.Advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int n = 0; n < 400; ++n) {
    p.app->HandleMessage(fmt::format(R"({{"m":"games","do":"act","id":"{}","a":{{"k":"{}"}}}})",
                                     table, actions[n % 4]));
    p.app->HandleMessage(R"({"m":"games","do":"look"})");
    if (n % 50 == 0)
      p.app->HandleMessage(fmt::format(R"({{"m":"games","do":"again","id":"{}"}})", table));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (std::thread& t : others)
    t.join();

  // The games task still serves and the table is still this PC's.
  const int64_t served = games.Served();
  p.app->HandleMessage(R"({"m":"games","do":"look"})");
  ASSERT_TRUE(eventuallyOrDeadlock([&] { return games.Served() > served; }))
      << racing::Deadlock("the games task");
  const std::vector<Object> pictures = p.page->named("games");
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(wire::OptString(&pictures.back(), "my", ""), table);
}

}  // namespace games_race_test
}  // namespace palimbrosa::app
