#include "games/chess_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chess_plain_moves.h"
#include "games/rand.h"

namespace palimbrosa::games {
namespace {

constexpr int64_t kT = 1'000'000;

// One action: "m e2e4", "draw", "nodraw", "resign", "castle", or "" for an object without "k".
struct Step {
  int64_t at;  // after kT
  int seat;
  std::string action;
  std::string_view want;  // Act's answer
};

wire::Object ActionOf(std::string_view text) {
  wire::Object a;
  if (text.empty()) return a;
  const size_t blank = text.find(' ');
  a["k"] = std::string(text.substr(0, blank));
  if (blank != std::string_view::npos) a["u"] = std::string(text.substr(blank + 1));
  return a;
}

// The game afterwards, as its view and Deadline() show it.
struct After {
  std::string_view res, why;  // "" while the game runs
  int64_t whiteLeft, blackLeft;
  int run;
  int64_t ts;
  int draw;
  int chk;
  int64_t deadline;
};

struct Script {
  std::string_view name;
  int minutes, seconds;
  std::vector<Step> steps;
  After after;
};

// Moves for seats taking turns, one second apart from `start`.
std::vector<Step> Moves(std::vector<std::string_view> ucis, int64_t start = 0) {
  std::vector<Step> steps;
  for (size_t i = 0; i < ucis.size(); i++) {
    steps.push_back({start + static_cast<int64_t>(i) * 1000, static_cast<int>(i % 2),
                     "m " + std::string(ucis[i]), ""});
  }
  return steps;
}

const std::vector<std::string_view> kTwelve = {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "f8c5",
                                               "d2d3", "d7d6", "b1c3", "g8f6", "e1g1", "e8g8"};

TEST(ChessRules, ScriptedGames) {
  const int64_t m10 = 600'000;
  const Script scripts[] = {
      {"fresh", 10, 0, {}, {"", "", m10, m10, -1, kT, -1, 0, 0}},
      {"first move is free",
       10,
       0,
       {{5000, 0, "m e2e4", ""}},
       {"", "", m10, m10, 1, kT + 5000, -1, 0, kT + 5000 + m10}},
      {"clamped", 500, 99, {}, {"", "", 10'800'000, 10'800'000, -1, kT, -1, 0, 0}},
      {"untimed",
       -3,
       -1,
       {{5000, 0, "m e2e4", ""}, {9000, 1, "m e7e5", ""}},
       {"", "", 0, 0, -1, kT + 9000, -1, 0, 0}},
      {"increment",
       10,
       2,
       {{0, 0, "m e2e4", ""}, {7000, 1, "m e7e5", ""}},
       {"", "", m10 + 0, m10 - 7000 + 2000, 0, kT + 7000, -1, 0, kT + 7000 + m10}},
      {"flag exactly",
       10,
       0,
       {{0, 0, "m e2e4", ""}, {m10, 1, "m e7e5", "time"}},
       {"1-0", "time", m10, 0, -1, kT, -1, 0, 0}},
      {"flag 1 ms late",
       10,
       0,
       {{0, 0, "m e2e4", ""}, {m10 + 1, 1, "m e7e5", "time"}},
       {"1-0", "time", m10, 0, -1, kT, -1, 0, 0}},
      {"clock stepped back",
       10,
       0,
       {{10'000, 0, "m e2e4", ""}, {9200, 1, "m e7e5", ""}},
       {"", "", m10, m10, 0, kT + 9200, -1, 0, kT + 9200 + m10}},
      {"agreement",
       10,
       0,
       {{0, 0, "draw", ""},
        {0, 0, "draw", "already"},
        {0, 1, "nodraw", ""},
        {0, 0, "draw", ""},
        {0, 0, "nodraw", "none"},
        {0, 1, "draw", ""},
        {0, 1, "draw", "over"}},
       {"1/2-1/2", "agreement", m10, m10, -1, kT, -1, 0, 0}},
      {"offer stands after its maker's move",
       10,
       0,
       {{0, 0, "draw", ""}, {0, 0, "m e2e4", ""}},
       {"", "", m10, m10, 1, kT, 0, 0, kT + m10}},
      {"offer lapses on the receiver's move",
       10,
       0,
       {{0, 0, "draw", ""}, {0, 0, "m e2e4", ""}, {0, 1, "m e7e5", ""}},
       {"", "", m10, m10, 0, kT, -1, 0, kT + m10}},
      {"resign out of turn",
       10,
       0,
       {{3000, 0, "m e2e4", ""}, {4000, 0, "resign", ""}},
       {"0-1", "resign", m10, m10 - 1000, -1, kT + 3000, -1, 0, 0}},
      {"refusals",
       10,
       0,
       {{0, 0, "", "kind"},
        {0, 0, "castle", "kind"},
        {0, 0, "m e2e5", "illegal"},
        {0, 2, "m e2e4", "seat"},
        {0, -1, "draw", "seat"},
        {0, 1, "m e7e5", "turn"},
        {0, 1, "nodraw", "none"}},
       {"", "", m10, m10, -1, kT, -1, 0, 0}},
      {"knight shuffle",
       10,
       0,
       Moves({"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"}),
       {"1/2-1/2", "repetition", m10 - 3000, m10 - 4000, -1, kT + 7000, -1, 0, 0}},
      {"check",
       10,
       0,
       Moves({"e2e4", "f7f6", "d1h5"}),
       {"", "", m10 - 1000, m10 - 1000, 1, kT + 2000, -1, 1, kT + 2000 + m10 - 1000}},
      {"mate",
       10,
       0,
       Moves({"f2f3", "e7e5", "g2g4", "d8h4"}),
       {"0-1", "mate", m10 - 1000, m10 - 2000, -1, kT + 3000, -1, 0, 0}},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(std::string(s.name));
    auto game = NewChess(s.minutes, s.seconds, kT);
    for (const Step& st : s.steps)
      EXPECT_EQ(game->Act(st.seat, ActionOf(st.action), kT + st.at), st.want) << st.action;
    const wire::Object v = game->View(-1, kT + 99'999);
    EXPECT_EQ(game->Over(), !s.after.res.empty());
    EXPECT_EQ(game->Result(), s.after.res);
    EXPECT_EQ(v.count("res"), s.after.res.empty() ? 0u : 1u);
    if (!s.after.res.empty()) {
      EXPECT_EQ(v.at("why").text(), s.after.why);
    }
    EXPECT_EQ(v.at("left").list()[0].asInt(), s.after.whiteLeft);
    EXPECT_EQ(v.at("left").list()[1].asInt(), s.after.blackLeft);
    EXPECT_EQ(v.at("run").asInt(), s.after.run);
    EXPECT_EQ(v.at("ts").asInt(), s.after.ts);
    EXPECT_EQ(v.at("draw").asInt(), s.after.draw);
    EXPECT_EQ(game->DrawOffer(), s.after.draw);
    EXPECT_EQ(v.at("chk").asInt(), s.after.chk);
    EXPECT_EQ(game->Deadline(), s.after.deadline);
    EXPECT_EQ(game->Turn(), game->Over() ? -1 : game->Position().Side);
  }
}

TEST(ChessRules, TheViewAndOutcomeDescribeTheGame) {
  auto game = NewChess(10, 0, kT);
  EXPECT_EQ(game->View(0, kT).count("last"), 0u);
  for (const Step& st : Moves(kTwelve))
    ASSERT_EQ(game->Act(st.seat, ActionOf(st.action), kT), "");
  const wire::Object v = game->View(1, kT);
  EXPECT_EQ(v.at("last").text(), "e8g8");
  EXPECT_EQ(v.at("fen").text(), game->Position().FEN());
  const wire::List& san = v.at("san").list();
  ASSERT_EQ(san.size(), 12u);
  EXPECT_EQ(san[0].text(), "e4");
  EXPECT_EQ(san[2].text(), "Nf3");
  EXPECT_EQ(san[10].text(), "O-O");
  EXPECT_EQ(v.at("s0").asInt(), 0);
  EXPECT_EQ(v.at("tc").asInt(), 600'000);
  EXPECT_EQ(v.at("inc").asInt(), 0);
  EXPECT_EQ(game->Outcome(), "");
  EXPECT_EQ(game->Act(0, ActionOf("resign"), kT), "");
  EXPECT_EQ(game->Outcome(), "chess 0-1 (resign) after 12 half-moves");
  EXPECT_EQ(game->Act(1, ActionOf("m a7a6"), kT), "over");
}

TEST(ChessRules, AbandonAndTimeoutEndTheGameOnce) {
  auto game = NewChess(10, 0, kT);
  game->Abandon(2, kT);
  EXPECT_FALSE(game->Over());
  game->Abandon(0, kT);
  EXPECT_EQ(game->Outcome(), "chess 0-1 (abandon) after 0 half-moves");
  game->Abandon(1, kT);
  game->Timeout(kT);
  EXPECT_EQ(game->Outcome(), "chess 0-1 (abandon) after 0 half-moves");
}

// Random games of legal moves mixed with offers, answers, resignations, late moves and stray
// actions: the contract holds after every call, the legal moves at every position are the plain
// method's, a refusal changes nothing, and every game ends.
TEST(ChessRules, RandomPlayoutsKeepTheContract) {
  const char* const extras[] = {"draw", "nodraw", "resign", "castle", "m e2e5", ""};
  for (int64_t seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    JavaRand rnd = NewJavaRand(seed);
    auto game = NewChess(rnd.NextIntN(3), rnd.NextIntN(3), kT);
    int64_t now = kT;
    int calls = 0;
    while (!game->Over()) {
      ASSERT_LT(++calls, 20'000) << "the game never ends";
      now += rnd.NextIntN(2000);
      const int seat = rnd.NextIntN(3) == 0 ? 1 - game->Position().Side : game->Position().Side;
      wire::Object action;
      if (rnd.NextIntN(40) == 0) {
        action = ActionOf(extras[rnd.NextIntN(6)]);
        // Resigning ends nearly every game at once; let few through.
        if (action.count("k") && action.at("k").text() == "resign" && rnd.NextIntN(10) != 0)
          continue;
      } else {
        const Pos& pos = game->Position();
        const MoveList moves = pos.Legal();
        MoveList plain;
        testing::PlainLegal(pos, plain);
        ASSERT_TRUE(std::equal(moves.begin(), moves.end(), plain.begin(), plain.end()))
            << pos.FEN();
        ASSERT_EQ(PosFromFEN(pos.FEN())->FEN(), pos.FEN());
        action = ActionOf("m " + uciOf(moves[rnd.NextIntN(moves.size())]));
        if (rnd.NextIntN(200) == 0) now += 700'000;  // a move after the flag fell
      }
      const wire::Object before = game->View(-1, now);
      const std::string answer = game->Act(seat, action, now);
      if (!answer.empty() && answer != "time") {
        EXPECT_EQ(game->View(-1, now), before) << answer;
      }
      EXPECT_EQ(game->Over(), !game->Result().empty());
      if (game->Over()) {
        EXPECT_EQ(game->Deadline(), 0);
        EXPECT_EQ(game->NextAt(), 0);
        EXPECT_EQ(game->Turn(), -1);
        EXPECT_NE(game->Outcome(), "");
      }
    }
  }
}

}  // namespace
}  // namespace palimbrosa::games
