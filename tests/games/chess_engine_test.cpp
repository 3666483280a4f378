/*
 * Tests the chess player from its parts up to whole decisions: hash keys, static score, capture
 * order, level table and time budget first, then the search in chessAI and the choice botChess
 * makes around it. Positions come from FENs, and the clock and the random source are passed in, so
 * a search is cut by counted clock reads instead of real time. Several tests use a position with a
 * single legal move, where the answer is known and only the way to it is measured.
 */
#include "games/chess_engine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "games/rand.h"
#include "games/roster.h"
#include "scripted_rand.h"

namespace palimbrosa::games {
namespace {

// One millisecond in nanoseconds, the unit of NowNs and of the deadlines given to chessAI.
constexpr int64_t kMs = 1'000'000;

Pos FromFEN(std::string_view fen) {
  std::optional<Pos> p = PosFromFEN(fen);
  EXPECT_TRUE(p.has_value()) << fen;
  // An unreadable FEN fails the test but still returns an empty position, because a function with
  // a return value cannot use ASSERT.
  return p.value_or(Pos{});
}

// A clock moving a fixed step per read that also counts its reads.
class ReadCounter final : public ThinkClock {
 public:
  explicit ReadCounter(int64_t step) : step_(step) {}
  int64_t NowNs() override {
    reads++;
    // The step is added before the answer, so the first read gives one step and not 0.
    return now_ += step_;
  }
  int reads = 0;

 private:
  int64_t now_ = 0;
  int64_t step_;
};

// Copies the nearest roster bot and then writes the asked level over it, so levels such as -3 or
// 15 reach the engine unclamped while the roster's own entry stays as it was.
Bot AtLevel(int level) {
  Bot b = *BotAtLevel(level < 1 ? 1 : level > 11 ? 11 : level);
  b.Level = level;
  return b;
}

// A view with no draw offer open, as -1 is no seat, and no clock, so the budget comes from the
// level alone.
wire::Object Untimed() {
  return wire::Object{{"draw", -1}, {"tc", 0}};
}

// Gives "" both for no action and for an action without a move, such as an answer to a draw offer.
std::string MoveOf(const std::optional<wire::Object>& action) {
  if (!action || action->count("u") == 0) return "";
  return action->at("u").text();
}

TEST(ChessEngine, HashKeysAreThePhonesDraws) {
  const auto& keys = chessKeys();
  // The last key pins the whole table: one draw more, fewer or out of turn while filling it would
  // change this value.
  EXPECT_EQ(keys[0], 967748894490449431);
  // java.util.Random(0x5EED5EED), the 1049th nextLong().
  EXPECT_EQ(keys[kChessKeys - 1], 5735727321075154471);
  // The same placement with the other side to move must hash apart, or the search could take one's
  // score for the other's.
  EXPECT_NE(chessHash(FromFEN(kStartFEN)),
            chessHash(FromFEN("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1")));
}

TEST(ChessEngine, EvaluatesFromWhitesSide) {
  EXPECT_EQ(eval(FromFEN(kStartFEN)), 0);
  // The queen's own term on d1: 900 + 2 * 3 - 4.
  EXPECT_EQ(eval(FromFEN("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR w KQkq - 0 1")), -902);
  const Pos black = FromFEN("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNB1KBNR b KQkq - 0 1");
  // eval counts for White and side for the player to move, so White's -902 turns into 902 with
  // Black to move.
  EXPECT_EQ(side(black), 902);
}

TEST(ChessEngine, OrdersCapturesByVictimOverAttacker) {
  struct Case {
    std::string_view fen, uci;
    int key;
  } cases[] = {
      {"4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1", "e4d5", 1899},  // pawn takes queen
      {"4k3/8/8/3p4/8/8/8/3QK3 w - - 0 1", "d1d5", 1091},   // queen takes pawn
      {"4k3/8/8/8/8/8/3p4/4K3 w - - 0 1", "e1d2", 900},     // king takes pawn
      {"8/4P3/8/8/8/8/8/k3K3 w - - 0 1", "e7e8q", 9000},
      {"8/4P3/8/8/8/8/8/k3K3 w - - 0 1", "e7e8n", 0},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5d6", 1099},  // en passant takes a pawn
      {"4k3/8/8/8/8/8/8/3QK3 w - - 0 1", "d1d5", 0},
  };
  // The capture keys fit 1000 plus the victim's value less a hundredth of the attacker's: 1000 +
  // 900 - 1 = 1899 for pawn takes queen, 1000 + 100 - 9 = 1091 for queen takes pawn. Queening
  // comes before them all, while a knight promotion ranks with the quiet moves at 0.
  for (const Case& c : cases) {
    const Pos p = FromFEN(c.fen);
    const int move = p.ParseUCI(c.uci);
    ASSERT_GE(move, 0) << c.fen << " " << c.uci;
    EXPECT_EQ(aiOrderKey(p, move), c.key) << c.fen << " " << c.uci;
  }
}

TEST(ChessEngine, LevelsOutsideTheTablePlayAsTheNearestRow) {
  struct Case {
    int level, row;
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {6, 6}, {11, 11}, {15, 11}};
  for (const Case& c : cases) {
    const Bot b = AtLevel(c.level);
    EXPECT_EQ(chessLevelOf(&b), c.row) << c.level;
  }
  // Without a bot the lowest row applies.
  EXPECT_EQ(chessLevelOf(nullptr), 1);
  EXPECT_EQ(chessLevel(-3).budgetMs, 80);
  EXPECT_EQ(chessLevel(15).depth, 16);
}

TEST(ChessEngine, BudgetFollowsTheClockInTheView) {
  struct Case {
    std::string_view name;
    wire::Object view;
    int level;
    int64_t ms;
  } cases[] = {
      {"untimed", Untimed(), 11, 3000},
      {"10 s left", {{"tc", 300000}, {"left", wire::List{10000, 300000}}}, 11, 500},
      {"400 ms left", {{"tc", 300000}, {"left", wire::List{400, 300000}}}, 11, 30},
      {"no left list", {{"tc", 300000}}, 11, 3000},
      {"unreadable left", {{"tc", 300000}, {"left", wire::List{"x"}}}, 11, 3000},
      {"timed, cut to the level", {{"tc", 300000}, {"left", wire::List{100000}}}, 1, 80},
  };
  // The figures fit a twentieth of the seat's own time left, held between 30 ms and the level's
  // budget: 10000 / 20 = 500, 400 / 20 = 20 raised to 30, and 100000 / 20 = 5000 cut to 80 at
  // level 1. A left list that is missing or unreadable counts as untimed.
  for (const Case& c : cases)
    EXPECT_EQ(chessBudgetMs(c.view, 0, c.level), c.ms) << c.name;
}

TEST(ChessEngine, AnswersDrawOffersByTheStaticScore) {
  struct Case {
    std::string_view fen;
    int seat;
    std::string_view want;
  } cases[] = {
      {"8/8/8/8/1p6/P7/p7/k3K3 w - - 0 10", 0, "draw"},       // -150
      {"4k3/8/8/8/8/p7/8/4K3 w - - 0 10", 0, "draw"},         // -120
      {"4k3/8/8/8/8/p7/8/4K3 w - - 0 10", 1, "nodraw"},       // +120 for black
      {"4k3/4p3/4P3/8/8/8/8/4K3 w - - 0 45", 0, "draw"},      // +30 on move 45
      {"4k3/3pp3/8/8/3PP3/8/8/4K3 w - - 0 40", 0, "draw"},    // +40 on move 40
      {"4k3/4p3/4P3/8/8/8/8/4K3 w - - 0 30", 0, "nodraw"},    // +30 on move 30
      {"4k3/3pp3/3PP3/8/8/8/8/4K3 w - - 0 45", 0, "nodraw"},  // +60 on move 45
      {"4k3/3pp3/3PP3/8/8/8/8/4K3 b - - 0 45", 1, "nodraw"},  // -60 for black, on its move
  };
  // A draw is taken when clearly behind (-120 is enough, -60 is not) or when nearly level late in
  // the game (40 is close enough on move 40, 60 is not on move 45). The third case has White to
  // move and seat 1 answering, so an offer is answered off turn too.
  for (const Case& c : cases) {
    const Pos p = FromFEN(c.fen);
    wire::Object view = Untimed();
    // The view names the seat that offers, so the offer has to come from the opponent.
    view["draw"] = 1 - c.seat;
    JavaRand rand(1);
    const Bot bot = AtLevel(11);
    const std::optional<wire::Object> a =
        botChess(&view, c.seat, &bot, rand, &p, nullptr, Thinking{});
    ASSERT_TRUE(a.has_value()) << c.fen;
    EXPECT_EQ(a->at("k").text(), c.want) << c.fen << " seat " << c.seat;
  }
}

TEST(ChessEngine, HasNothingToDoOffItsTurnOrAfterTheEnd) {
  const Pos p = FromFEN(kStartFEN);
  const Bot bot = AtLevel(3);
  JavaRand rand(1);
  wire::Object ended = Untimed();
  ended["res"] = "1-0";
  EXPECT_FALSE(botChess(&ended, 0, &bot, rand, &p, nullptr, Thinking{}));
  const wire::Object view = Untimed();
  // White is to move, so seat 1 has to wait.
  EXPECT_FALSE(botChess(&view, 1, &bot, rand, &p, nullptr, Thinking{}));
  EXPECT_FALSE(botChess(&view, 0, &bot, rand, nullptr, nullptr, Thinking{}));
  EXPECT_FALSE(botChess(nullptr, 0, &bot, rand, &p, nullptr, Thinking{}));
  EXPECT_EQ(randomMove(FromFEN("7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"), rand), "");  // stalemate
}

TEST(ChessEngine, PlaysTheOnlyMoveWithoutSearching) {
  const Pos p = FromFEN("k7/8/8/8/8/8/1q6/K7 w - - 0 1");
  // The low levels sometimes move at random and the high ones search, yet both ways must end in
  // the one legal move.
  for (int level = 1; level <= 11; level++) {
    const Bot bot = AtLevel(level);
    JavaRand rand(level);
    CountingThinkClock clock(kMs);
    const wire::Object view = Untimed();
    EXPECT_EQ(MoveOf(botChess(&view, 0, &bot, rand, &p, nullptr, Thinking{&clock, nullptr})),
              "a1b2")
        << level;
  }
  CountingThinkClock clock(kMs);
  const Thinking th{&clock, nullptr};
  chessAI ai(kMs * 3000, 12, true, th, Thinking::NodeCap(3000));
  JavaRand rand(1);
  EXPECT_EQ(ai.best(p, nullptr, 16, 0, rand), "a1b2");
  // No node was visited: a single legal move is returned before any depth begins.
  EXPECT_EQ(ai.nodes, 0);
}

// Whatever cuts the first depth short, the best capture by the order key is played: pawn takes
// queen before queen takes queen or queen takes pawn.
TEST(ChessEngine, ACutFirstDepthPlaysTheBestCapture) {
  // White has three captures: e4d5 with key 1899, d1d5 with 1000 + 900 - 9 = 1891, and d1a4 with
  // 1091.
  const Pos p = FromFEN("4k3/8/8/3q4/p3P3/8/8/3QK3 w - - 0 1");
  struct Case {
    std::string_view name;
    int64_t deadline;
    bool stop;
    int64_t cap;
  } cases[] = {
      {"deadline passed", 0, false, 1 << 30},
      {"stop raised", kMs * 1000, true, 1 << 30},
      {"node cap reached", kMs * 1000, false, 1},
  };
  // Each case trips one limit and leaves the other two far off, so each way of stopping is shown
  // to work alone.
  for (const Case& c : cases) {
    CountingThinkClock clock(kMs);
    StopFlag stop = NewStopFlag();
    stop->store(c.stop);
    const Thinking th{&clock, stop};
    chessAI ai(c.deadline, 12, true, th, c.cap);
    ai.nodes = 255;  // the next node reads the clock
    JavaRand rand(1);
    EXPECT_EQ(ai.best(p, nullptr, 16, 0, rand), "e4d5") << c.name;
    // No finished depth and a raised abort show that the move came from the capture order and not
    // from a search result.
    EXPECT_EQ(ai.depthDone, 0) << c.name;
    EXPECT_TRUE(ai.abort) << c.name;
  }
}

// Every position the search's move chosen leads to, and every reply, allows a mate at once.
bool MatesInTwo(const Pos& p, int move) {
  const Pos after = p.Make(move);
  MoveList replies;
  after.Legal(replies);
  // With no reply left, check makes it mate already; without check it is stalemate, which wins
  // nothing.
  if (replies.empty()) return after.InCheck();
  for (int r : replies) {
    const Pos q = after.Make(r);
    MoveList mine;
    q.Legal(mine);
    bool mate = false;
    for (int m : mine) {
      const Pos end = q.Make(m);
      // Both halves are needed, since a stalemated side has no legal move either.
      if (end.InCheck() && end.Legal().empty()) mate = true;
    }
    // One reply that escapes is enough to disprove the mate.
    if (!mate) return false;
  }
  return true;
}

TEST(ChessEngine, StrongestLevelMatesInTwoAndStopsDeepening) {
  const Pos p = FromFEN("k7/8/2K5/8/8/8/7Q/8 w - - 0 1");
  // Rules out a mate in one, so the mate found below has to be the longer one.
  for (int m : p.Legal()) {
    const Pos after = p.Make(m);
    ASSERT_FALSE(after.InCheck() && after.Legal().empty()) << "a mate in one: " << uciOf(m);
  }
  CountingThinkClock clock(kMs);
  const Thinking th{&clock, nullptr};
  chessAI ai(kMs * 3000, 12, true, th, Thinking::NodeCap(3000));
  JavaRand rand(7);
  const std::string uci = ai.best(p, nullptr, 16, 0, rand);
  ASSERT_FALSE(uci.empty());
  EXPECT_TRUE(MatesInTwo(p, p.ParseUCI(uci))) << uci;
  // A mate in two is three plies: move, reply, mate. Deepening stops there although 16 were
  // allowed.
  EXPECT_EQ(ai.depthDone, 3);
}

// A move back into a position already seen twice is a draw, scored 0 without a search.
TEST(ChessEngine, TakesARepetitionOnlyWhenBehind) {
  struct Case {
    std::string_view name, fen;
    bool takes;
  } cases[] = {
      {"a rook down", "r5k1/5ppp/8/8/8/7P/5PP1/6K1 w - - 0 30", true},
      {"a rook up", "6k1/5pp1/7p/8/8/8/5PPP/R5K1 w - - 0 30", false},
  };
  for (const Case& c : cases) {
    const Pos p = FromFEN(c.fen);
    // The current position and the one after g1h1 both count as seen twice, so g1h1 would bring
    // the third occurrence.
    const std::map<std::string, int> seen{{p.Key(), 2}, {p.Make(p.ParseUCI("g1h1")).Key(), 2}};
    CountingThinkClock clock(10 * kMs);
    const Bot bot = AtLevel(11);
    JavaRand rand(3);
    const wire::Object view = Untimed();
    const std::string uci =
        MoveOf(botChess(&view, 0, &bot, rand, &p, &seen, Thinking{&clock, nullptr}));
    ASSERT_FALSE(uci.empty()) << c.name;
    // The draw's 0 beats the negative score of the side a rook down, and loses to the positive
    // score of the side a rook up.
    EXPECT_EQ(uci == "g1h1", c.takes) << c.name << ": " << uci;
  }
}

TEST(ChessEngine, EqualTopsAtNoNoiseAreSplitByTheDraw) {
  // The rook along the seventh rank and the king around the centre keep the score as it was.
  const Pos p = FromFEN("7k/R7/8/8/3K4/8/8/8 w - - 0 1");
  std::vector<std::string> picked;
  // Each scripted answer picks another of the tied moves, in a search one ply deep with no noise
  // added.
  for (int answer : {0, 1, 2}) {
    CountingThinkClock clock(kMs);
    const Thinking th{&clock, nullptr};
    chessAI ai(kMs * 1000, 2, false, th, Thinking::NodeCap(1000));
    testing::ScriptedRand rand({answer});
    picked.push_back(ai.best(p, nullptr, 1, 0, rand));
    // The tie takes exactly one draw, bounded by the number of tied moves. At least three are
    // needed for the answers 0, 1 and 2 all to be in range.
    ASSERT_EQ(rand.bounds.size(), 1u);
    EXPECT_GE(rand.bounds[0], 3);
  }
  EXPECT_NE(picked[0], picked[1]);
  EXPECT_NE(picked[1], picked[2]);
}

// The random share shows in what a decision reads: a random move never looks at the clock.
TEST(ChessEngine, RandomMovesKeepTheLevelsShare) {
  const Pos p = FromFEN("k7/8/8/8/8/8/1q6/K7 w - - 0 1");
  struct Case {
    int level;
    int lo, hi;  // per 10,000
  } cases[] = {{1, 3800, 4200}, {5, 300, 500}, {6, 0, 0}, {8, 0, 0}, {11, 0, 0}};
  // Around a share of 40 %, 10,000 tries spread by about 49 (the root of 10,000 * 0.4 * 0.6), so a
  // margin of 200 is about four times that. From level 6 on, not one random move is allowed.
  for (const Case& c : cases) {
    const Bot bot = AtLevel(c.level);
    int random = 0;
    for (int seed = 1; seed <= 10000; seed++) {
      JavaRand rand(seed);
      ReadCounter clock(kMs);
      const wire::Object view = Untimed();
      ASSERT_EQ(MoveOf(botChess(&view, 0, &bot, rand, &p, nullptr, Thinking{&clock, nullptr})),
                "a1b2");
      // The move is a1b2 either way, so the count of clock reads is all that tells a random move
      // from a considered one.
      if (clock.reads == 0) random++;
    }
    EXPECT_GE(random, c.lo) << c.level;
    EXPECT_LE(random, c.hi) << c.level;
  }
}

TEST(ChessEngine, TheSameSeedPlaysTheSameMove) {
  const Pos p = FromFEN("r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3");
  for (int level : {1, 4, 7}) {
    const Bot bot = AtLevel(level);
    for (int64_t seed : {5, 6}) {
      std::string first;
      for (int run = 0; run < 2; run++) {
        // Both the generator and the clock start anew for each run. Carrying either over would
        // change the draws or the point where the search is cut, and the two runs could then
        // differ.
        JavaRand rand(seed);
        CountingThinkClock clock(kMs);
        const wire::Object view = Untimed();
        const std::string uci =
            MoveOf(botChess(&view, 0, &bot, rand, &p, nullptr, Thinking{&clock, nullptr}));
        ASSERT_FALSE(uci.empty());
        if (run == 0) first = uci;
        EXPECT_EQ(uci, first) << level << " " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace palimbrosa::games
