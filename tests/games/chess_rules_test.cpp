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
  int half = -1;  // the position's half-move clock, where the row names it
};

struct Script {
  std::string_view name;
  int minutes, seconds;
  std::vector<Step> steps;
  After after;
};

// Moves for seats taking turns, one second apart from `start`.
std::vector<Step> Moves(const std::vector<std::string>& ucis, int64_t start = 0) {
  std::vector<Step> steps;
  for (size_t i = 0; i < ucis.size(); i++) {
    steps.push_back(
        {start + static_cast<int64_t>(i) * 1000, static_cast<int>(i % 2), "m " + ucis[i], ""});
  }
  return steps;
}

// The UCI moves of a text, at its blanks.
std::vector<std::string> Line(std::string_view text) {
  std::vector<std::string> ucis;
  for (size_t i = 0; i < text.size();) {
    const size_t blank = std::min(text.find(' ', i), text.size());
    ucis.emplace_back(text.substr(i, blank - i));
    i = blank + 1;
  }
  return ucis;
}

std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Games of 31 and 33 half-moves that leave White only its king and one bishop, its king and two
// knights, its king and one rook, with Black to move and mating material on Black's side.
constexpr std::string_view kWhiteKingBishop =
    "e2e4 h7h5 d1h5 h8h5 c2c4 h5h2 d2d4 h2h1 b1a3 h1g1 b2b4 g1g2 e4e5 g2f2 d4d5 f2a2 e1d1 a2a1 "
    "d1e2 a1c1 c4c5 c1c5 b4b5 c5d5 b5b6 d5e5 e2d1 c7b6 a3b5 e5b5 d1e2";
constexpr std::string_view kWhiteKingKnights =
    "g2g4 f7f5 h2h4 f5g4 f2f4 g4f3 c2c3 f3e2 a2a3 e2d1q e1f2 d1f1 f2g3 f1c1 g3h3 c1c3 h3g2 c3d2 "
    "g2f3 d2b2 f3g4 b2a3 g4f5 a3a1 f5f4 a1f6 f4e3 f6h4 g1f3 h4h1 f3h2";
constexpr std::string_view kWhiteKingRook =
    "h2h4 e7e6 b1a3 d8h4 c2c4 f8a3 g2g3 a3b2 g1h3 h4h3 d2d4 b2c1 a1c1 h3g3 e1d2 g3f2 a2a3 f2e2 "
    "d2c3 e2d1 h1h7 d1c1 c3b4 c1a3 b4b5 a3c1 b5a4 c1f1 h7h6 f1c4 a4a5 c4d4 h6h1";
// 53 half-moves; the last, Kxe2, leaves White's king and bishop against the lone black king.
constexpr std::string_view kDownToKingBishop =
    "a2a3 g8f6 g1f3 e7e5 f3e5 f8a3 e5d7 c8d7 a1a3 b7b5 a3a7 a8a7 b1a3 c7c6 a3b5 c6b5 g2g4 f6g4 "
    "f2f4 g4h2 f1h3 d7h3 h1h2 d8d2 c1d2 a7a8 f4f5 h3f5 h2h7 f5c2 d1c2 h8h7 c2h7 e8d7 h7g7 a8a6 "
    "g7f7 d7c8 f7f1 a6a8 f1f5 c8d8 f5b5 d8c8 b5b8 a8b8 d2f4 b8b3 f4c7 b3b2 c7h2 b2e2 e1e2";

// 1. f3 e6 2. g4 e5, then 99 half-moves that move no pawn and take nothing, and Qh4 mates as the
// 100th. White's knights walk 50 steps through pairs of squares they never held together before
// and come home; Black's bishop goes f8-d6-e7-f8, an odd walk, so the board comes back with Black
// to move, and its knight goes g8-f6-g8. So no position stands on the board three times.
std::vector<std::string> MateOnTheHundredthHalfMove() {
  const std::vector<std::string> white = Line(
      "b1c3 c3e4 e4g3 g1h3 g3e4 e4f2 f2d3 d3f4 f4g2 g2h4 h3g1 h4g2 g2e3 e3c4 c4a3 g1h3 a3c4 "
      "c4e3 h3f2 e3g2 g2h4 f2d3 h4g2 g2e3 e3c4 c4a3 a3b1 b1c3 c3e4 e4g3 d3f4 g3e4 e4f2 f2h3 "
      "h3g1 f4h3 h3f2 g1h3 h3f4 f4d3 f2e4 d3f4 f4g2 g2e3 e3c4 c4a3 a3b1 e4f2 f2h3 h3g1");
  std::vector<std::string> black = {"f8d6", "d6e7", "e7f8"};
  for (int i = 0; i < 23; i++) {
    black.push_back("g8f6");
    black.push_back("f6g8");
  }
  std::vector<std::string> moves = {"f2f3", "e7e6", "g2g4", "e6e5"};
  for (size_t i = 0; i < white.size(); i++) {
    moves.push_back(white[i]);
    if (i < black.size()) moves.push_back(black[i]);
  }
  moves.push_back("d8h4");
  return moves;
}

const std::vector<std::string> kTwelve = {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "f8c5",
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
      {"mate on the 100th half-move beats the fifty-move rule",
       10,
       0,
       Moves(MateOnTheHundredthHalfMove()),
       {"0-1", "mate", m10 - 51'000, m10 - 52'000, -1, kT + 103'000, -1, 0, 0, 100}},
      {"a capture leaving king and bishop against king",
       10,
       0,
       Moves(Line(kDownToKingBishop)),
       {"1/2-1/2", "material", m10 - 26'000, m10 - 26'000, -1, kT + 52'000, -1, 0, 0, 0}},
      {"flag with White's king and bishop left",
       10,
       0,
       Then(Moves(Line(kWhiteKingBishop)), {{30'000 + 585'000, 1, "m b8c6", "time"}}),
       {"1/2-1/2", "time", 585'000, 0, -1, kT + 30'000, -1, 0, 0}},
      {"flag 1 ms late with White's king and two knights left",
       10,
       0,
       Then(Moves(Line(kWhiteKingKnights)), {{30'000 + 585'001, 1, "m a7a6", "time"}}),
       {"1-0", "time", 585'000, 0, -1, kT + 30'000, -1, 0, 0}},
      {"flag with White's king and rook left",
       10,
       0,
       Then(Moves(Line(kWhiteKingRook)), {{32'000 + 584'000, 1, "m a7a6", "time"}}),
       {"1-0", "time", 584'000, 0, -1, kT + 32'000, -1, 0, 0}},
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
    if (s.after.half >= 0) {
      EXPECT_EQ(game->Position().Half, s.after.half);
    }
  }
}

// The view carries the last 300 moves and counts the ones it leaves out; 301 random legal moves
// from seed 1 end no game.
TEST(ChessRules, TheViewListsTheLast300Moves) {
  auto game = NewChess(0, 0, kT);
  JavaRand rnd = NewJavaRand(1);
  std::vector<std::string> sans;
  for (int n = 1; n <= 301; n++) {
    const MoveList moves = game->Position().Legal();
    const int move = moves[rnd.NextIntN(moves.size())];
    sans.push_back(game->Position().SAN(move));
    ASSERT_EQ(game->Act(game->Position().Side, ActionOf("m " + uciOf(move)), kT), "") << n;
    ASSERT_FALSE(game->Over()) << game->Outcome();
    if (n < 300) continue;
    const wire::Object v = game->View(-1, kT);
    const wire::List& san = v.at("san").list();
    ASSERT_EQ(san.size(), 300u) << n;
    EXPECT_EQ(v.at("s0").asInt(), n - 300);
    EXPECT_EQ(san.front().text(), sans[n - 300]);
    EXPECT_EQ(san.back().text(), sans.back());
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
