// The games picture and the page's games commands: what a command reaches the hub as, which
// commands bring a fresh picture, how seats, players and this PC's own table are drawn, and the
// chess moves offered on this PC's move.
#include "app/games/picture.h"

#include <gmock/gmock.h>

#include <map>
#include <set>

#include "../phone.h"
#include "games/rand.h"
#include "games/roster.h"
#include "gamespc.h"

namespace palimbrosa::app {
namespace picture_test {

using testing::GamesPc;
using testing::kMe;
using testing::Phone;

// Tests two layers of the games picture. Whole-PC tests put page commands in through HandleMessage
// and read what comes out as pictures or as lines on a phone; bare-hub tests place tables with
// HubProbe and call gamesSeat or gamesBoard directly. In the whole-PC tests the hub is touched
// inside onTask, since the games task runs on its own thread, and settle comes before pictures are
// counted or read. The two positions differ in whose move it is, and the chess tables built here
// give this hub Black's seat.
constexpr const char* kBlackToMove = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
constexpr const char* kWhiteToMove = "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2";

// Tests compare which keys are present, not their values; the set sorts them, so the order of an
// expected list does not matter.
std::set<std::string> keys(const wire::Object& o) {
  std::set<std::string> k;
  for (const auto& [key, value] : o)
    k.insert(key);
  return k;
}

// A chess table hosted by "pc-h" at which this hub holds Black's seat, with a view of the FEN.
games::Table chessAt(const std::string& fen, int draw) {
  games::Table t = games::newTable("t1", "chess");
  t.Host = "pc-h";
  t.Seats = {"pc-h", "pc-me"};
  t.Status = 1;
  // An index into Seats: seat 0 is the host with White, seat 1 is "pc-me" with Black.
  t.MySeat = 1;
  t.ViewRev = 4;
  t.View = wire::Object{{"fen", fen}, {"draw", draw}};
  t.Players = {"pc-h", "pc-me"};
  // One name for two players: index 1 has none, which the check of "p" in the chess test relies
  // on.
  t.PlayerNames = {"Hal"};
  return t;
}

// The page sends the 20 letters a to t and no seat. The phone, as the table's host, must get the
// first 16 letters and seat -1.
TEST(GamesPage, ASitWithoutASeatAsksForAnyAndTheIdIsCutTo16Units) {
  GamesPc pc;
  const int port = pc.p.host(false);
  Phone phone(port, "ph-hal", "Hal", {{"gm", 1}});
  ASSERT_TRUE(phone.next("welcome"));
  const std::string id16 = "abcdefghijklmnop";
  // The phone opens a table: the PC mirrors it.
  phone.say(
      {{"type", "cmd_game"},
       {"g", wire::Object{
                 {"k", "tb"},
                 {"t", wire::Object{
                           {"id", id16},
                           {"gm", "chess"},
                           {"h", "ph-hal"},
                           {"hn", "Hal"},
                           {"s", wire::List{wire::Object{{"i", "ph-hal"}, {"n", "Hal"}}, nullptr}},
                           {"st", 0},
                           {"rv", 0}}}}}});
  // The phone's line arrives in its own time, so the sit below waits until the hub knows the table
  // under the 16-letter id.
  ASSERT_TRUE(testing::eventually([&] {
    bool known = false;
    pc.onTask([&] { known = pc.hub().Table(id16) != nullptr; });
    return known;
  }));
  pc.p.app->HandleMessage(R"({"m":"games","do":"sit","id":"abcdefghijklmnopqrst"})");
  auto sit = phone.next("game", [](const wire::Object& m) {
    return wire::OptString(wire::OptObject(&m, "g"), "k", "") == "sit";
  });
  ASSERT_TRUE(sit);
  // Comparing the whole encoded object also catches a field too many.
  EXPECT_EQ(wire::Encode(*wire::OptObject(&*sit, "g")),
            R"({"k":"sit","s":-1,"tb":"abcdefghijklmnop"})");
}

TEST(GamesPage, ALookBringsAPictureAndACommandNotKnownNothing) {
  GamesPc pc;
  pc.p.clock.Advance(1000);
  struct Case {
    const char* page;
    size_t pictures;
  } cases[] = {{R"({"m":"games","do":"look"})", 1}, {R"({"m":"games","do":"dance"})", 0}};
  for (const Case& c : cases) {
    pc.p.clock.Advance(1000);  // past the picture's gap
    const size_t before = pc.pictures().size();
    pc.p.app->HandleMessage(c.page);
    // Without this wait the count could be read before the task took the command, and the case
    // expecting no picture would pass without proving anything.
    pc.settle();
    EXPECT_EQ(pc.pictures().size(), before + c.pictures) << c.page;
  }
}

TEST(GamesPicture, OnlyTheRostersBotsAreDrawnAsBots) {
  auto hub = games::NewHub("pc-me", "Me", std::make_unique<games::SecureRand>(), true);
  const wire::Object zebo = gamesSeat(*hub, "~zebo", "🐲 ZEBO");
  EXPECT_EQ(keys(zebo), (std::set<std::string>{"bn", "bot", "face", "i", "lv", "n", "zebo"}));
  // The drawn bot name comes from the roster, not from the seat name passed in, which has a dragon
  // in front.
  EXPECT_EQ(zebo.at("bn").text(), games::ZeboBot().Name);
  EXPECT_EQ(zebo.at("lv"), wire::Value(11));
  EXPECT_EQ(keys(gamesSeat(*hub, "~x", "X")), (std::set<std::string>{"i", "lv", "n"}));
  const games::Bot& first = games::TeamBots()[0];
  EXPECT_EQ(keys(gamesSeat(*hub, std::string(first.ID), "A")),
            (std::set<std::string>{"bn", "bot", "face", "i", "lv", "n"}));
}

// "mm" and "legal" are separate answers: with White to move and White's draw offer open, "mm" is
// true because Black must reply, yet no moves are listed. An unreadable position gives false and
// no list.
TEST(GamesPicture, ChessOffersTheMovesOfThisSeatOnlyWhenItsSideIsToMove) {
  auto hub = games::NewHub("pc-me", "Me", std::make_unique<games::SecureRand>(), true);
  struct Case {
    const char* fen;
    int draw;
    bool mm;
    bool legal;
  } cases[] = {
      {kBlackToMove, -1, true, true},
      {kWhiteToMove, 0, true, false},  // White's draw offer waits for Black's answer
      {kWhiteToMove, -1, false, false},
      {"no position", -1, false, false},
  };
  for (const Case& c : cases) {
    games::HubProbe::put(*hub, chessAt(c.fen, c.draw));
    hub->Start(true);
    const wire::Object board = gamesBoard(*hub, *hub->Table("t1"));
    EXPECT_EQ(board.at("mm"), wire::Value(c.mm)) << c.fen;
    ASSERT_EQ(board.count("legal") == 1, c.legal) << c.fen;
    EXPECT_EQ(board.at("vr"), wire::Value(4));
    // "p" names the players by the view's names, "" past them.
    EXPECT_EQ(wire::Encode(board.at("p").list()[1].object()), R"({"i":"pc-me","lv":1,"n":""})");
    if (!c.legal) continue;
    const wire::List& legal = board.at("legal").list();
    // Black's first move: eight pawns with two moves each make 16, and two knights with two each
    // make 4.
    EXPECT_EQ(legal.size(), 20u);
    for (const wire::Value& m : legal) {
      // A move's text starts with its from-square, so index 1 is the rank the piece leaves.
      // Black's pieces still stand on ranks 7 and 8.
      const char rank = m.text()[1];
      EXPECT_TRUE(rank == '7' || rank == '8') << m.text();
    }
  }
}

TEST(GamesPicture, WithoutATableOfItsOwnNoBoardAndEveryTableUnsat) {
  GamesPc pc;
  pc.onTask([&] {
    pc.hub().Start(true);
    // The greeting makes "pc-h" a player. "pc-g" only hosts a table and sends none, so the map at
    // the end must not hold it.
    pc.hub().OnMessage("pc-h", {{"k", "hi"}, {"nm", "Hal"}}, 1);
    games::Table over = games::newTable("t1", "chess");
    over.Host = "pc-h";
    over.Seats = {"pc-h", "~zebo"};
    over.Status = 2;
    games::HubProbe::put(pc.hub(), std::move(over));
    games::Table open = games::newTable("t2", "rummy");
    open.Host = "pc-g";
    games::HubProbe::put(pc.hub(), std::move(open));
    pc.games().changed();
  });
  pc.settle();
  ASSERT_FALSE(pc.pictures().empty());
  const wire::Object picture = pc.pictures().back();
  EXPECT_EQ(picture.count("table"), 0u);
  EXPECT_EQ(picture.at("my").text(), "");
  const wire::List& tables = picture.at("tables").list();
  ASSERT_EQ(tables.size(), 2u);
  for (const wire::Value& t : tables)
    EXPECT_EQ(t.object().at("ms"), wire::Value(-2));
  // A player seated at a finished table is busy; this PC, at none, is not.
  std::map<std::string, bool> busy;
  for (const wire::Value& p : picture.at("players").list())
    busy[p.object().at("id").text()] = p.object().at("busy").asBool();
  EXPECT_EQ(busy, (std::map<std::string, bool>{{"pc-h", true}, {kMe, false}}));
}

}  // namespace picture_test
}  // namespace palimbrosa::app
