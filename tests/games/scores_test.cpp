// The party's scoreboard: which events are kept and how they count, the board's room, the ranking,
// the pieces a board travels in, how games are scored at their host and believed elsewhere, and
// how a newcomer takes the board.
#include "games/scores.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/poker_rules.h"
#include "hub_probe.h"
#include "jrt/text.h"
#include "party_hubs.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace scores_test {

using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

// Builds an event as it travels, without checking anything, so the tests can pass malformed ones
// too. The table id is whatever stands before the first dot of the id: "t1.1" gives "t1", while
// "t1x1", which has no dot, gives the whole id.
wire::Object event(const std::string& id, const Rows& rows, const std::string& game = "chess") {
  wire::List r;
  for (const std::vector<std::string>& row : rows)
    r.emplace_back(wire::List(row.begin(), row.end()));
  return {{"id", id}, {"gm", game}, {"tb", id.substr(0, id.find('.'))}, {"r", std::move(r)}};
}

// Reduces the ranking to ids, best first, so that a test can compare the whole order at once.
std::vector<std::string> rankedIds(const Scores& s) {
  std::vector<std::string> ids;
  for (const ScoreEntry* e : s.Ranking())
    ids.push_back(e->ID);
  return ids;
}

TEST(ScoreEvents, OnlyAWholeEventIsKeptInItsTidyForm) {
  wire::Object good = event("t1.1", {{"pc-a", "Ann", "w"}, {"pc-b", "Bob", "l"}});
  // A key that events don't have must be dropped, not make the event fail; the expected text below
  // lacks it and has its keys in alphabetical order.
  good["extra"] = 1;
  const std::optional<wire::Object> tidy = scoreTidy(good);
  ASSERT_TRUE(tidy);
  EXPECT_EQ(wire::Encode(*tidy),
            R"({"gm":"chess","id":"t1.1","r":[["pc-a","Ann","w"],["pc-b","Bob","l"]],"tb":"t1"})");

  // The ids differ and the result is a valid one, so the number of rows is the only thing left to
  // refuse.
  Rows seven;
  for (int i = 0; i < 7; ++i)
    seven.push_back({"p" + std::to_string(i), "", "l"});
  struct Case {
    const char* what;
    wire::Object e;
  } refused[] = {
      {"seven rows", event("t1.1", seven)},
      {"a result in capitals", event("t1.1", {{"pc-a", "", "W"}, {"pc-b", "", "l"}})},
      {"one id twice", event("t1.1", {{"pc-a", "", "w"}, {"pc-a", "", "l"}})},
      {"an id of two units", event("t.", {{"pc-a", "", "w"}})},
      {"a dot first", event(".abc", {{"pc-a", "", "w"}})},
      {"no dot", event("t1x1", {{"pc-a", "", "w"}})},
      {"a game not known", event("t1.1", {{"pc-a", "", "w"}}, "go")},
      {"no rows", event("t1.1", {})},
      {"an empty player", event("t1.1", {{"", "", "w"}})},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(scoreTidy(c.e)) << c.what;
    Scores s;
    // The board must refuse by itself what the tidying refuses, and a refused event must leave
    // nothing behind. Each case gets a fresh board, so one case can't hide another.
    EXPECT_FALSE(s.add(c.e)) << c.what;
    EXPECT_EQ(s.Events(), 0u) << c.what;
  }
}

TEST(ScoreEvents, TheSameEventTwiceIsStoredOnceAndCountsOnce) {
  Scores s;
  const wire::Object e = event("t1.1", {{"pc-a", "Ann", "d"}, {"pc-b", "Bob", "d"}});
  EXPECT_TRUE(s.add(e));
  // The return value tells a stored event from a repeated one; the counts below must be those of a
  // single draw, one game and one point.
  EXPECT_FALSE(s.add(e));
  EXPECT_EQ(s.Events(), 1u);
  EXPECT_EQ(s.Entry("pc-a")->Played, 1);
  EXPECT_EQ(s.Entry("pc-a")->Points, 1);
  EXPECT_EQ(s.Entry("pc-a")->Draws, 1);
}

TEST(ScoreBoard, A97thPlayerEvictsTheLatestOfTheLeastPlayedOutsideItsGame) {
  Scores s;
  // 48 games of two new players each fill the board with p0 to p95, every one of them having
  // played once.
  for (int i = 0; i < 48; ++i)
    s.add(event("t" + std::to_string(i) + ".1", {{"p" + std::to_string(2 * i), "", "w"},
                                                 {"p" + std::to_string(2 * i + 1), "", "l"}}));
  // Brings no new player but raises p0 and p1 to two games, so they are no longer among the least
  // played.
  s.add(event("x.1", {{"p0", "", "w"}, {"p1", "", "l"}}));
  ASSERT_EQ(s.Players(), 96u);
  // p95 came last among those played once, but it plays in this game.
  EXPECT_TRUE(s.add(event("y.1", {{"p95", "", "w"}, {"new", "", "l"}})));
  EXPECT_EQ(s.Players(), 96u);
  // The newcomer needs a place. Of those with one game p95 is the latest but is spared for playing
  // here, so p94, the next latest, goes.
  EXPECT_FALSE(s.Entry("p94"));
  EXPECT_TRUE(s.Entry("p95"));
  EXPECT_TRUE(s.Entry("new"));
  EXPECT_EQ(s.Entry("p0")->Played, 2);
}

TEST(ScoreBoard, SixHundredEventsAreHeldAndThePlayersKeepTheirTotals) {
  Scores s;
  // One event more than the board holds, all between the same two players, so only the room for
  // events is tested and not the room for players.
  for (int i = 0; i < 601; ++i)
    s.add(event("t" + std::to_string(i) + ".1", {{"pc-a", "", "w"}, {"pc-b", "", "l"}}));
  EXPECT_EQ(s.Events(), 600u);
  EXPECT_FALSE(s.Holds("t0.1"));
  EXPECT_TRUE(s.Holds("t600.1"));
  // 601 wins at 3 points make 1803: the win in the dropped event t0.1 still counts, so totals
  // can't be recomputed from the events that are held.
  EXPECT_EQ(s.Entry("pc-a")->Points, 1803);
}

TEST(ScoreBoard, RankingTiesGoToWinsThenFewerGamesThenNamesByUnits) {
  Scores s;
  // 3 points each: two alike in everything (not in the order of their ids); three draws; one win
  // and a loss; then two alike but for the name.
  s.add(event("d.1", {{"tw2", "Zed", "w"}, {"tw1", "Zed", "w"}, {"x7", "X", "l"}}));
  s.add(event("a.1", {{"draws", "Dee", "d"}, {"x1", "X", "d"}}));
  s.add(event("a.2", {{"draws", "Dee", "d"}, {"x2", "X", "d"}}));
  s.add(event("a.3", {{"draws", "Dee", "d"}, {"x3", "X", "d"}}));
  s.add(event("b.1", {{"twoGames", "Two", "w"}, {"x4", "X", "l"}}));
  s.add(event("b.2", {{"twoGames", "Two", "l"}, {"x5", "X", "w"}}));
  // "Zed" ranks before "abe" because names compare by their units: Z is 90, a is 97. A comparison
  // that ignored case would swap the two.
  s.add(event("c.1", {{"small", "abe", "w"}, {"big", "Zed", "w"}, {"x6", "X", "l"}}));
  std::vector<std::string> ranked = rankedIds(s);
  // The opponents whose ids begin with x only fill the games. They have to go because x5 has a win
  // and 3 points too and would turn up among the ranked players.
  ranked.erase(std::remove_if(ranked.begin(), ranked.end(),
                              [](const std::string& id) { return id[0] == 'x'; }),
               ranked.end());
  // The first three are all named Zed with one win in one game, so they stand in the order they
  // came to the board. Then "small" follows by name, "twoGames" for its second game and "draws"
  // for having no win.
  EXPECT_THAT(ranked, ElementsAre("tw2", "tw1", "big", "small", "twoGames", "draws"));
}

TEST(ScoreBoard, EqualPointsShareARank) {
  Scores s;
  // The three games give "nine" three wins, 9 points, and the other two players two wins each, 6
  // points.
  s.add(event("a.1", {{"nine", "", "w"}, {"six1", "", "w"}, {"six2", "", "w"}}));
  s.add(event("a.2", {{"nine", "", "w"}, {"six1", "", "w"}, {"six2", "", "w"}}));
  s.add(event("a.3", {{"nine", "", "w"}, {"six1", "", "l"}, {"six2", "", "l"}}));
  EXPECT_EQ(s.Rank("nine"), 1);
  EXPECT_EQ(s.Rank("six1"), 2);
  EXPECT_EQ(s.Rank("six2"), 2);
  // Ranks start at 1, so 0 is free to mean a player who isn't on the board.
  EXPECT_EQ(s.Rank("nobody"), 0);
}

TEST(ScoreBoard, ABoardTravelsInPiecesWithinTheLimitOldestFirst) {
  Scores s;
  // Exactly as many events as the board holds, so none is pushed out and the pieces must carry all
  // 600. The name with é and 🎲 puts text beyond ASCII into the measured lengths.
  for (int i = 0; i < 600; ++i)
    s.add(event("table" + std::to_string(i) + ".1",
                {{"pc-" + std::to_string(i % 7), "Player " + std::to_string(i % 7), "w"},
                 {"pc-x", "Ann é 🎲", "l"}}));
  const std::vector<wire::List> pieces = s.chunks(9000);
  ASSERT_GT(pieces.size(), 1u);
  // Runs on across the pieces, so a lost, repeated or misplaced event breaks the comparison of ids
  // from there on.
  int next = 0;
  for (size_t p = 0; p < pieces.size(); ++p) {
    // Counts as the limit does: 2 for the list's brackets, then each event's encoded length plus 1
    // for a comma.
    int size = 2;
    for (const wire::Value& e : pieces[p]) {
      EXPECT_EQ(wire::OptString(&e.object(), "id", ""), "table" + std::to_string(next++) + ".1");
      size += jrt::Len(wire::Encode(e.object())) + 1;
    }
    EXPECT_LE(size, 9000) << p;
    // A piece takes every event that fits.
    if (p + 1 < pieces.size()) {
      // Adding the next piece's first event would have passed the limit, so this piece could not
      // have been longer.
      EXPECT_GT(size + jrt::Len(wire::Encode(pieces[p + 1][0].object())) + 1, 9000) << p;
    }
  }
  EXPECT_EQ(next, 600);
  // An event longer than the limit is a piece by itself.
  EXPECT_EQ(s.chunks(50).size(), 600u);
  // An empty board gives no pieces at all, not one empty piece.
  EXPECT_TRUE(Scores().chunks(9000).empty());
}

// ---- scoring at the host and believing it elsewhere ----

class Scoring : public Party {
 public:
  // Finds the hub by player id among the party's devices. A bot has no device, so asking for its
  // seat throws.
  Hub& hubOf(const std::string& id) {
    for (Device& d : devices)
      if (d.id == id) return *d.hub;
    throw std::invalid_argument(id);
  }
  // Each game seat's result in the event a hub stored for the table's first game.
  Rows rowsAt(Hub& h, const std::string& table) {
    Rows rows;
    // The limit of 1048576 is far above what these boards need, and the loop over the pieces works
    // whatever their number. The rows keep id and result and leave out the name; a hub without the
    // event gives no rows, which fails the comparison.
    std::vector<wire::List> pieces = h.Scores().chunks(1 << 20);
    for (const wire::List& piece : pieces)
      for (const wire::Value& e : piece)
        if (wire::OptString(&e.object(), "id", "") == table + ".1")
          for (const wire::Value& row : e.object().at("r").list())
            rows.push_back({row.list()[0].text(), row.list()[2].text()});
    return rows;
  }
};

TEST_F(Scoring, EachGameScoresItsWinnersDrawsAndLosersAtTheHostAndEverywhere) {
  struct Case {
    const char* what;
    const char* game;
    wire::Object opts;
    // Brings the running game to its end and returns one result per seat, in the order of the
    // table's seats.
    std::function<std::vector<std::string>(Scoring&, Table&)> end;  // the results expected
  } cases[] = {
      {"chess, Black resigns",
       "chess",
       {},
       [](Scoring& p, Table& t) {
         // The second seat gives up, so the first wins.
         p.hubOf(t.order[1]).Act(t.ID, {{"k", "resign"}}, p.now);
         return std::vector<std::string>{"w", "l"};
       }},
      {"chess, a draw agreed",
       "chess",
       {},
       [](Scoring& p, Table& t) {
         p.hubOf(t.order[0]).Act(t.ID, {{"k", "draw"}}, p.now);
         // The first player's draw has to reach the other hub before that player answers; only
         // then does the second action agree to it.
         p.flush();
         p.hubOf(t.order[1]).Act(t.ID, {{"k", "draw"}}, p.now);
         return std::vector<std::string>{"d", "d"};
       }},
      {"poker",
       "poker",
       {},
       [](Scoring& p, Table& t) {
         auto& rules = dynamic_cast<PokerRules&>(*t.rules);
         rules.EndNow();
         // The rules were ended directly and not through an action at the hub, so the host has to
         // be told to look at the table again; that is where it notices the end and scores the
         // game.
         HubProbe::afterChange(p.a(), t, p.now);
         std::vector<std::string> r(t.order.size(), "l");
         r[static_cast<size_t>(rules.Winner())] = "w";
         return r;
       }},
      {"dominoes in teams",
       "dominoes",
       {{"to", 0}},
       [](Scoring& p, Table& t) {
         auto& rules = dynamic_cast<DominoRules&>(*t.rules);
         // Each step moves the clock on by a minute and lets the waiting player run out of time,
         // or ticks the rules when nobody is to move. The limit of 500 keeps a game that never
         // ends from hanging the test.
         for (int i = 0; i < 500 && !rules.Over(); ++i) {
           p.now += 60000;
           if (rules.Turn() >= 0) {
             rules.Timeout(p.now);
           } else {
             rules.Tick(p.now);
           }
         }
         HubProbe::afterChange(p.a(), t, p.now);
         std::vector<std::string> r(4, "l");
         // The winner is a team number, 0 or 1, and partners sit opposite each other: team 1 means
         // seats 1 and 3.
         r[static_cast<size_t>(rules.Winner())] = r[static_cast<size_t>(rules.Winner()) + 2] = "w";
         return r;
       }},
  };
  for (const Case& k : cases) {
    const std::string id = a().OpenTable(k.game, &k.opts);
    flush();
    b().Sit(id, -1, now);
    // In a game for two the third device only looks on, yet its hub must store the score as well.
    if (MaxSeats(k.game) > 2) c().Sit(id, -1, now);
    flush();
    // With three devices seated, a table for four still needs a bot, whose result is scored like
    // any other.
    if (MaxSeats(k.game) == 4) a().AddBot(id);
    ASSERT_TRUE(a().StartGame(id, now)) << k.what;
    flush();
    // Forgets the traffic of opening and starting, so that the count of score messages below
    // covers the end of the game alone.
    sent.clear();
    Table& t = at(a(), id);
    const std::vector<std::string> expected = k.end(*this, t);
    flush();
    ASSERT_EQ(t.Status, 2) << k.what;
    Rows want;
    for (size_t seat = 0; seat < t.order.size(); ++seat)
      want.push_back({t.order[seat], expected[seat]});
    // The order of the rows is compared too: the event lists its players in seat order on every
    // hub.
    for (Hub* h : {&a(), &b(), &c()})
      EXPECT_EQ(rowsAt(*h, id), want) << k.what << " on " << h->MyID();
    EXPECT_EQ(to("pc-b", "sc").size(), 1u) << k.what;
    for (size_t seat = 0; seat < t.order.size(); ++seat) {
      const int points = expected[seat] == "w" ? 3 : expected[seat] == "d" ? 1 : 0;
      // Points are a player's total over the whole board, so they equal this game's points only if
      // nothing of an earlier case is left there.
      EXPECT_EQ(b().Scores().Entry(t.order[seat])->Points, points) << k.what;
    }
    a().CloseTable(id, now);
    flush();
    // All hubs are stopped before any starts again, and the roster is then given anew, so the next
    // case begins with a fresh party.
    a().Stop();
    b().Stop();
    c().Stop();
    for (Device& d : devices)
      d.hub->Start(true);
    roster({"pc-a", "pc-b", "pc-c"});
    flush();
  }
}

TEST_F(Scoring, AGameWithoutAWinnerIsNotScored) {
  const std::string id = playing("rummy");
  Table& t = at(a(), id);
  // The stub ends the game without naming a winner. The table must still become over, but no event
  // is stored and no score message goes out.
  stubbed(id).over = true;
  HubProbe::afterChange(a(), t, now);
  flush();
  EXPECT_EQ(t.Status, 2);
  EXPECT_EQ(a().Scores().Events(), 0u);
  EXPECT_TRUE(to("pc-b", "sc").empty());
}

TEST_F(Scoring, ThisDevicesResultIsNotedWithItsPoints) {
  const std::string id = playing("chess");
  Table& t = at(a(), id);
  hubOf(t.order[1]).Act(id, {{"k", "resign"}}, now);
  flush();
  // Which player has the first seat isn't fixed here, so the expected points are derived from the
  // seating: the second seat resigned and the first gets the 3.
  const std::string aPoints = t.order[0] == "pc-a" ? "3" : "0";
  const std::string bPoints = aPoints == "3" ? "0" : "3";
  EXPECT_THAT(ui(0).notes, ::testing::Contains("score:" + aPoints));
  EXPECT_THAT(ui(1).notes, ::testing::Contains("score:" + bPoints));
  EXPECT_THAT(ui(0).records, ::testing::Contains("🏆 " + id + ".1 scored (chess, 2 player(s))"));
}

// A hub ("pc-me") that knows the over chess table "t1" hosted by "pc-h", where "pc-h" and "pc-g"
// played, at announcement revision 5.
class Believing : public ::testing::Test {
 protected:
  // The fixed seed makes each run draw the same random numbers. Passing false for everyGame gives
  // a hub that lacks poker.
  explicit Believing(bool everyGame = true)
      : hub(NewHub("pc-me", "Me", std::make_unique<JavaRand>(NewJavaRand(5)), everyGame)) {
    hub->Attach(&net, &ui);
    hub->Start(true);
    hub->OnRoster({"pc-me", "pc-h", "pc-g"}, {"Me", "Hal", "Gus"}, 0);
    knowTable("t1", "chess");
  }
  // Puts the table straight into the hub instead of announcing it, so that its host, status and
  // revision are exactly those the tests count on.
  void knowTable(const std::string& id, const std::string& game) {
    Table t = newTable(id, game);
    t.Host = "pc-h";
    t.Seats[0] = "pc-h";
    t.Seats[1] = "pc-g";
    t.Status = 2;
    t.Rev = 5;
    HubProbe::put(*hub, std::move(t));
  }
  void sc(const std::string& from, const wire::Object& e) {
    hub->OnMessage(from, {{"k", "sc"}, {"e", e}}, 0);
  }
  // The hub is given pointers to the net and the UI. Members are destroyed in reverse order, so
  // these two must stay declared before the hub to outlive it.
  OneHubNet net;
  RecordingUI ui;
  std::unique_ptr<Hub> hub;
};

TEST_F(Believing, AScoreIsBelievedOnlyFromTheHostOfAnOverTableOncePerRevisionForItsPlayers) {
  const Rows played = {{"pc-h", "Hal", "w"}, {"pc-g", "Gus", "l"}};
  struct Case {
    const char* what;
    std::string from;
    int status;
    wire::Object e;
    bool stored;
  } cases[] = {
      {"from another hub", "pc-g", 2, event("t1.1", played), false},
      {"before the table is over", "pc-h", 1, event("t1.2", played), false},
      {"a player not seated", "pc-h", 2, event("t1.3", {{"pc-h", "", "w"}, {"pc-z", "", "l"}}),
       false},
      {"an id of another table", "pc-h", 2, event("t2.4", played), false},
      {"an id without the dot", "pc-h", 2, event("t15", played), false},
      {"from its host, over", "pc-h", 2, event("t1.6", played), true},
  };
  // The cases share one hub and stay at revision 5. The valid one comes last and is still stored,
  // which shows that a refused score doesn't use up the revision.
  for (const Case& c : cases) {
    HubProbe::table(*hub, "t1")->Status = c.status;
    wire::Object e = c.e;
    // event() takes the table from the id, which would give "t2" for "t2.4". Naming t1 in every
    // case leaves the id itself as the only thing wrong there.
    e["tb"] = "t1";
    sc(c.from, e);
    EXPECT_EQ(hub->Scores().Holds(wire::OptString(&e, "id", "")), c.stored) << c.what;
  }
  // A second game's score at the same revision is not believed; at the next one it is.
  sc("pc-h", event("t1.7", played));
  EXPECT_FALSE(hub->Scores().Holds("t1.7"));
  HubProbe::table(*hub, "t1")->Rev = 6;
  // The same event that was refused a moment ago is now stored, so the refusal left no mark
  // against its id.
  sc("pc-h", event("t1.7", played));
  EXPECT_TRUE(hub->Scores().Holds("t1.7"));
}

// ---- a newcomer takes the board ----

// "pc-me" asked "pc-h" for the board.
class Newcomer : public Believing {
 protected:
  explicit Newcomer(bool everyGame = true) : Believing(everyGame) {
    // The greeting with "sb" set is what makes the hub ask its sender; "pc-g" sent none, so its
    // pieces are not wanted.
    hub->OnMessage("pc-h", {{"k", "hi"}, {"r", 1}, {"sb", 1}}, 0);
  }
  // Pieces are numbered from 0, so the last of a board has n equal to of - 1.
  void piece(const std::string& from, wire::List ev, int n, int of) {
    hub->OnMessage(from, {{"k", "sb"}, {"ev", std::move(ev)}, {"n", n}, {"of", of}}, 0);
  }
  // Gives a run of events with distinct ids: events(1000, 2) holds e1000.1 and e1001.1.
  static wire::List events(int from, int count, const std::string& game = "chess") {
    wire::List ev;
    for (int i = from; i < from + count; ++i)
      ev.emplace_back(event("e" + std::to_string(i) + ".1", {{"pc-h", "", "w"}}, game));
    return ev;
  }
};

TEST_F(Newcomer, TakesSixHundredEventsOfAPieceAndSixtyFourPiecesFromTheHubItAsked) {
  // A complete and valid piece, refused only for its sender.
  piece("pc-g", events(0, 1), 0, 1);
  EXPECT_EQ(hub->Scores().Events(), 0u);
  piece("pc-h", events(0, 601), 0, 70);
  EXPECT_EQ(hub->Scores().Events(), 600u);
  EXPECT_THAT(ui.records, ::testing::Contains("🏆 the party's board so far: 600 game(s)"));
  // Together with piece 0 these make 64. The last carries e1063.1 and is still taken, although the
  // announced 70 are not all there yet.
  for (int n = 1; n < 64; ++n)
    piece("pc-h", events(1000 + n, 1), n, 70);
  EXPECT_TRUE(hub->Scores().Holds("e1063.1"));
  // Number 64 is the 65th piece, one too many.
  piece("pc-h", events(2000, 1), 64, 70);
  EXPECT_FALSE(hub->Scores().Holds("e2000.1"));
}

TEST_F(Newcomer, StopsListeningAfterTheLastPiece) {
  // Piece 1 of 2 is the last by its number, which ends the listening even though piece 0 never
  // came.
  piece("pc-h", events(0, 1), 1, 2);
  piece("pc-h", events(1, 1), 2, 3);
  EXPECT_TRUE(hub->Scores().Holds("e0.1"));
  EXPECT_FALSE(hub->Scores().Holds("e1.1"));
}

class NewcomerWithoutPoker : public Newcomer {
 protected:
  NewcomerWithoutPoker() : Newcomer(false) { knowTable("tp", "poker"); }
};

TEST_F(NewcomerWithoutPoker, SkipsTheBoardsPokerGamesButKeepsALivePokerScore) {
  wire::List ev = events(0, 1, "poker");
  ev.emplace_back(event("c.1", {{"pc-h", "", "w"}}));
  // Both games travel in one piece: the poker event is skipped by itself and doesn't spoil the
  // chess event beside it.
  piece("pc-h", std::move(ev), 0, 1);
  EXPECT_FALSE(hub->Scores().Holds("e0.1"));
  EXPECT_TRUE(hub->Scores().Holds("c.1"));
  // This score comes live from the host of a table the hub knows to be over, so it is kept
  // although the hub lacks the game.
  sc("pc-h", event("tp.1", {{"pc-h", "", "w"}, {"pc-g", "", "l"}}, "poker"));
  EXPECT_TRUE(hub->Scores().Holds("tp.1"));
}

TEST_F(Believing, AFourthBoardRequestInAMinuteIsNotAnswered) {
  sc("pc-h", event("t1.1", {{"pc-h", "", "w"}, {"pc-g", "", "l"}}));
  ASSERT_EQ(hub->Scores().Events(), 1u);
  net.sent.clear();
  // The requests at 0, 1000 and 2000 use up the three of a minute. The one at 59999 still falls
  // within it, while the one at 60000 comes a full minute after the first and is answered again.
  for (int64_t at : {0, 1000, 2000, 59999, 60000})
    hub->OnMessage("pc-g", {{"k", "sbq"}}, at);
  for (const Sent& s : net.sent) {
    EXPECT_EQ(s.k(), "sb");
    EXPECT_THAT(*s.to, ElementsAre("pc-g"));
    EXPECT_EQ(wire::Encode(s.g).find(R"("n":0,"of":1)") != std::string::npos, true);
  }
  EXPECT_EQ(net.sent.size(), 4u);  // the fourth, at 59 999, is the one left unanswered
  // This sender isn't in the roster, so its request adds no answer.
  hub->OnMessage("pc-stranger", {{"k", "sbq"}}, 0);
  EXPECT_EQ(net.sent.size(), 4u);
}

}  // namespace scores_test
}  // namespace palimbrosa::games
