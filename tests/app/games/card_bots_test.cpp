// The page's team tables of poker, dominoes and rummy played to their end under the games task,
// the bots thinking on the team's task and the person's turns timed out by the rule books.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../restore.h"
#include "app/app.h"
#include "app/core/watchdog.h"
#include "gamespc.h"
#include "../../games/map_free.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace card_bots_test {

using games::testing::mapFree;

using testing::kMe;

// The table's status on the games task: 0 open, 1 playing, 2 over; -1 when gone or stuck.
int statusOf(Games& games, const std::string& id) {
  auto status = std::make_shared<std::promise<int>>();
  auto got = status->get_future();
  if (!games.post([&games, id, status] {
        const games::Table* t = games.hub() ? games.hub()->Table(id) : nullptr;
        status->set_value(t == nullptr ? -1 : t->Status);
      })) {
    return -1;
  }
  return got.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? got.get() : -1;
}

TEST(GamesTeam, TeamTablesOfTheCardGamesPlayToTheirEnd) {
  testing::Restore family(gamesPackageFamily, [] { return std::string(); });  // poker offered
  testing::Peer p{kMe, "Alice"};
  Games& games = p.app->games();
  // Every tick moves the game clock half a second on, a few milliseconds apart.
  games.setPace([&p](std::stop_token st, int64_t) {
    if (!detail::waitOrStop(st, 2)) return false;
    p.clock.Advance(500);
    return true;
  });
  games.start();
  ASSERT_GT(p.host(false), 0);
  struct Case {
    const char* game;
    const char* opts;
    const char* ending;  // a log line the end brings
  };
  const Case cases[] = {
      {"poker", R"({"stack":500})", "no person has chips left — the game ends with the team's biggest stack"},
      {"dominoes", R"({"to":0})", "dominoes: "},
      {"rummy", R"({"to":0})", "rummy: "},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    p.app->HandleMessage(
        R"({"m":"games","do":"team","game":")" + std::string(c.game) + R"(","opts":)" + c.opts + "}");
    std::string id;
    while (id.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::promise<std::string> mine;
      auto got = mine.get_future();
      ASSERT_TRUE(games.post([&] { mine.set_value(games.hub()->MyTable()); }));
      id = got.get();
    }
    ASSERT_FALSE(id.empty()) << c.game;
    int status = statusOf(games, id);
    while (status == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(180)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      status = statusOf(games, id);
    }
    EXPECT_EQ(status, 2) << c.game << " did not end in 180 s";
    EXPECT_GE(p.linesWith(c.ending), 1) << c.game;
    p.app->HandleMessage(R"({"m":"games","do":"leave","id":")" + id + R"("})");
    ASSERT_TRUE(testing::eventually([&] { return statusOf(games, id) == -1; })) << c.game;
  }
  for (const wire::Object& picture : p.page->named("games"))
    ASSERT_TRUE(mapFree(picture)) << wire::Encode(picture);
  // The log's game lines carry no list of cards or tiles.
  for (const std::string& l : p.rec->Tail(1000))
    if (l.find("🎲") != std::string::npos) {
      EXPECT_EQ(l.find('['), std::string::npos) << l;
    }
  EXPECT_EQ(p.linesWith("lost a move of the team"), 0);
  EXPECT_EQ(p.linesWith("was not taken"), 0);
}

}  // namespace card_bots_test
}  // namespace palimbrosa::app
