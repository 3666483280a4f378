#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../mutate.h"
#include "games/dominoes_rules.h"
#include "games/rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace dominoes_play_test {

// Every key a seat's view may hold. Nothing else may appear: above all no other seat's hand and
// not the pile's order ("bone" is a count).
const std::set<std::string, std::less<>> kViewKeys = {
    "st",   "round", "teams", "draw", "target",  "scores",  "line", "root",
    "le",   "re",    "turn",  "ts",   "dl",      "bone",    "lead", "counts",
    "last", "gone",  "me",    "play", "canDraw", "canPass", "res",  "win"};

// One seat's view (seat -1: a watcher's): only known keys, the seat's own hand as "me", and what
// it may do only while it is to act.
void CheckSeatView(const DominoRules& game, int seat, const wire::Object& v) {
  for (const auto& [key, value] : v)
    ASSERT_TRUE(kViewKeys.count(key)) << key;
  if (seat < 0) {
    ASSERT_EQ(v.count("me"), 0u);
  } else {
    const wire::List& me = v.at("me").list();
    const std::vector<int>& hand = game.Hands()[seat];
    ASSERT_TRUE(std::equal(me.begin(), me.end(), hand.begin(), hand.end(),
                           [](const wire::Value& a, int b) { return a.asInt() == b; }));
  }
  const bool toAct = seat >= 0 && seat == game.Turn();
  for (const char* key : {"play", "canDraw", "canPass"})
    ASSERT_EQ(v.count(key) == 1, toAct) << key;
}

// What the rule book must keep after every call, read from the view of the seat to act (a
// watcher's between rounds) and the rule book's own answers.
class Watch {
 public:
  explicit Watch(const DominoRules& game) : game_(game) {}

  // Leaves the view it read in `seen`.
  void Check(int64_t now, wire::Object& seen) {
    const int n = game_.Seats();
    seen = game_.View(game_.Turn(), now);
    const wire::Object& v = seen;
    ASSERT_NO_FATAL_FAILURE(CheckSeatView(game_, game_.Turn(), v));

    // Each tile once in the hands, the pile and the line.
    std::vector<int> count(kTileCount, 0);
    for (const auto& hand : game_.Hands())
      for (int t : hand)
        count.at(t)++;
    for (int t : game_.Bone())
      count.at(t)++;
    const wire::List& line = v.at("line").list();
    for (const wire::Value& entry : line)
      count.at(entry.list().at(0).asInt())++;
    ASSERT_EQ(count, std::vector<int>(kTileCount, 1));
    ASSERT_EQ(v.at("bone").asInt(), static_cast<int64_t>(game_.Bone().size()));
    for (int s = 0; s < n; s++) {
      ASSERT_EQ(v.at("counts").list().at(s).asInt(), static_cast<int64_t>(game_.Hands()[s].size()));
    }

    // The line joins up, its ends are the open pips, and the root is the round's first tile.
    const int64_t round = v.at("round").asInt();
    if (round != round_) {
      round_ = round;
      rootTile_ = -1;
    }
    if (line.empty()) {
      ASSERT_EQ(v.at("le").asInt(), -1);
      ASSERT_EQ(v.at("re").asInt(), -1);
    } else {
      for (size_t i = 0; i + 1 < line.size(); i++)
        ASSERT_EQ(line[i].list()[2].asInt(), line[i + 1].list()[1].asInt()) << i;
      ASSERT_EQ(v.at("le").asInt(), line.front().list()[1].asInt());
      ASSERT_EQ(v.at("re").asInt(), line.back().list()[2].asInt());
      const int64_t root = v.at("root").asInt();
      ASSERT_TRUE(root >= 0 && root < static_cast<int64_t>(line.size()));
      const int64_t tile = line[root].list()[0].asInt();
      if (rootTile_ < 0) rootTile_ = tile;
      ASSERT_EQ(tile, rootTile_);
      const int64_t l = line[root].list()[1].asInt(), r = line[root].list()[2].asInt();
      ASSERT_EQ(std::min(l, r), tileLow[tile]);
      ASSERT_EQ(std::max(l, r), tileHigh[tile]);
    }

    // Scores never fall.
    const wire::List& scores = v.at("scores").list();
    ASSERT_EQ(scores.size(), game_.Teams() ? 2u : static_cast<size_t>(n));
    if (scores_.empty()) scores_.assign(scores.size(), 0);
    for (size_t i = 0; i < scores.size(); i++) {
      ASSERT_GE(scores[i].asInt(), scores_[i]) << i;
      scores_[i] = scores[i].asInt();
    }

    if (game_.Over()) {
      ASSERT_EQ(game_.Deadline(), 0);
      ASSERT_EQ(game_.NextAt(), 0);
      ASSERT_EQ(game_.Turn(), -1);
      ASSERT_GE(game_.Winner(), 0);
      ASSERT_EQ(v.at("win").asInt(), game_.Winner());
      ASSERT_NE(game_.Outcome(), "");
    } else {
      ASSERT_EQ(game_.Winner(), -1);
      ASSERT_EQ(game_.Outcome(), "");
      const int64_t dl = game_.Deadline();
      const int64_t ts = v.at("ts").asInt();
      if (game_.Turn() >= 0) {
        ASSERT_TRUE(dl == ts + 1600 || dl == ts + 40000) << dl - ts;
      } else {
        ASSERT_EQ(dl, 0);
      }
    }
  }

  // Every seat's view and a watcher's, each checked, to show that a refusal changed nothing.
  void AllViews(int64_t now, std::vector<wire::Object>& views) const {
    views.clear();
    for (int s = -1; s < game_.Seats(); s++) {
      views.push_back(game_.View(s, now));
      ASSERT_NO_FATAL_FAILURE(CheckSeatView(game_, s, views.back()));
    }
  }

 private:
  const DominoRules& game_;
  int64_t round_ = 0;
  int64_t rootTile_ = -1;
  std::vector<int64_t> scores_;
};

wire::Object Action(std::string_view kind, int tile = -1, std::string_view end = "") {
  wire::Object a;
  a["k"] = std::string(kind);
  if (tile >= 0) a["t"] = tile;
  if (!end.empty()) a["e"] = std::string(end);
  return a;
}

// A legal move for the seat to act, picked at random from what its view offers.
wire::Object ChoiceFromView(const wire::Object& v, Rand& rnd) {
  const wire::List& play = v.at("play").list();
  if (!play.empty()) {
    const wire::List& pick = play[rnd.NextIntN(static_cast<int>(play.size()))].list();
    const int tile = static_cast<int>(pick[0].asInt());
    const int fit = static_cast<int>(pick[1].asInt());
    const char* ends[] = {"", fit & 1 ? "l" : "", fit & 2 ? "r" : ""};
    return Action("play", tile, ends[rnd.NextIntN(3)]);
  }
  if (v.at("canDraw").asInt() == 1) return Action("draw");
  EXPECT_EQ(v.at("canPass").asInt(), 1);
  return Action("pass");
}

// Random games of every shape: seats choose from their views, with stray actions, time-outs,
// abandons and early or late ticks mixed in. The rule book's counts and contract hold after
// every call, a refusal changes no view, and every game ends.
TEST(DominoPlay, SeededGamesKeepEveryTileAndTheContract) {
  const char* const kinds[] = {"play", "draw", "pass", "jump", "plays", ""};
  const char* const ends[] = {"", "l", "r", "x", "lr", "left"};
  for (int64_t seed = 1; seed <= 2000; seed++) {
    SCOPED_TRACE(seed);
    JavaRand rnd = NewJavaRand(seed);
    JavaRand table = NewJavaRand(seed * 7919);
    const int n = 2 + rnd.NextIntN(3);
    const bool teams = rnd.NextBoolean();
    const bool drawGame = rnd.NextBoolean();
    const int targets[] = {0, 10, 25, 50};
    int64_t now = 1'000'000;
    auto game = NewDominoes(n, teams, drawGame, targets[rnd.NextIntN(4)], table, now);
    Watch watch(*game);
    wire::Object seen;
    ASSERT_NO_FATAL_FAILURE(watch.Check(now, seen));
    std::vector<wire::Object> before, after;
    for (int calls = 0; !game->Over(); calls++) {
      ASSERT_LT(calls, 5000) << "the game never ends";
      now += rnd.NextIntN(3000);
      const int roll = rnd.NextIntN(100);
      const int turn = game->Turn();
      if (turn < 0) {
        if (rnd.NextBoolean()) now = std::max(now, game->NextAt());
        game->Tick(now);
      } else if (roll < 8) {
        now = std::max(now, game->Deadline());
        game->Timeout(now);
      } else if (roll < 9) {
        game->Abandon(rnd.NextIntN(n + 2) - 1, now);
      } else if (roll < 15) {
        const wire::Object stray =
            Action(kinds[rnd.NextIntN(6)], rnd.NextIntN(31) - 2, ends[rnd.NextIntN(6)]);
        const int seat = rnd.NextIntN(4) == 0 ? rnd.NextIntN(n + 2) - 1 : turn;
        ASSERT_NO_FATAL_FAILURE(watch.AllViews(now, before));
        if (!game->Act(seat, stray, now).empty()) {
          ASSERT_NO_FATAL_FAILURE(watch.AllViews(now, after));
          ASSERT_EQ(after, before);
        }
      } else {
        ASSERT_EQ(game->Act(turn, ChoiceFromView(seen, rnd), now), "");
      }
      ASSERT_NO_FATAL_FAILURE(watch.Check(now, seen));
    }
    EXPECT_EQ(game->Act(0, Action("pass"), now), "phase");
    game->Tick(now + 100'000);
    EXPECT_TRUE(game->Over());
  }
}

// Mutated action objects against games in progress: whatever arrives is taken or refused with
// one of the rule book's words, a refusal changes nothing, and the counts above hold.
TEST(DominoPlay, MutatedActions) {
  const char* const pieces[] = {"\"t\"",    "\"c\"",    "\"m\"",    "\"e\"", "\"k\"",
                                "\"play\"", "\"draw\"", "\"pass\"", "\"l\"", "\"r\"",
                                "\"left\"", "\"\"",     "0.5",      "27.9",  "1099511627776",
                                "[1,2]",    "[]",       "{}",       "null",  "-1",
                                "28",       ":",        ",",        "{",     "}"};
  const char* const others[] = {R"({"k":"draw"})", R"({"k":"pass"})",
                                R"({"k":"play","t":"12","e":"lr"})"};
  const std::set<std::string> words = {"", "phase", "turn", "kind", "illegal"};
  std::mt19937 rng(11);
  int taken = 0;
  for (int i = 0; i < 20'000; i++) {
    JavaRand table = NewJavaRand(i);
    const int n = 2 + static_cast<int>(rng() % 3);
    auto game = NewDominoes(n, true, rng() % 2 == 0, 100, table, 0);
    // A few forced moves take the round past its lead to a line with two ends.
    for (int moves = static_cast<int>(rng() % 6); moves > 0 && game->Turn() >= 0; moves--)
      game->Timeout(0);
    if (game->Turn() < 0) continue;
    // Mostly the seat's own legal move, bent.
    const std::string seed = rng() % 4 != 0
                                 ? wire::Encode(ChoiceFromView(game->View(game->Turn(), 0), table))
                                 : others[rng() % std::size(others)];
    const auto action = wire::Decode(palimbrosa::testing::Mutate(seed, rng, pieces));
    if (!action.ok()) continue;
    Watch watch(*game);
    std::vector<wire::Object> before, after;
    ASSERT_NO_FATAL_FAILURE(watch.AllViews(10, before));
    const int seat = rng() % 4 == 0 ? static_cast<int>(rng() % 6) - 1 : game->Turn();
    const std::string answer = game->Act(seat, action.value(), 10);
    ASSERT_TRUE(words.count(answer)) << answer;
    if (answer.empty()) {
      taken++;
    } else {
      ASSERT_NO_FATAL_FAILURE(watch.AllViews(10, after));
      ASSERT_EQ(after, before) << answer;
    }
    wire::Object seen;
    ASSERT_NO_FATAL_FAILURE(watch.Check(10, seen));
  }
  EXPECT_GT(taken, 500);  // the mutants reach past the readers
}

}  // namespace dominoes_play_test
}  // namespace palimbrosa::games
