/*
 * Checks how long a bot waits before it acts, which player decide asks, and what eyesClosed picks
 * when a bot plays at random. Fixed seeds go through JavaRand, so even the tests of chances give
 * the same result on each run. The decide tests pass in a table of fake players that count their
 * calls, which shows who was asked as well as what came back. The eyesClosed tests call it
 * directly with small hand-written views, one game at a time.
 */
#include "games/bot_decisions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "games/chess_engine.h"

namespace palimbrosa::games {
namespace {

// The level must be one that has a bot, as the result is dereferenced without a check.
Bot TeamBotAt(int level) {
  return *BotAtLevel(level);
}

// Decisions are seeded from the system's random source; neighbouring seeds would give the
// phones' generator first draws that lie close together.
int64_t Spread(int i) {
  // The product is made unsigned because it is meant to wrap, and signed overflow is undefined.
  // The factor is odd, so different values of i give different seeds.
  return static_cast<int64_t>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15u);
}

TEST(BotPace, FirstDrawOfSeed42) {
  const Bot bot = TeamBotAt(5);
  const wire::Object view{{"tc", 0}};
  JavaRand probe = NewJavaRand(42);
  // This pins the generator first, so a failure here points to JavaRand and not to pace. The wait
  // of 1609 fits 700 plus the whole part of 0.72756 * 1250, there being 1250 values from 700 to
  // 1949. Each call gets a fresh generator, so both start from the same draw.
  ASSERT_EQ(probe.NextDouble(), 0.7275636800328681);
  JavaRand waiting = NewJavaRand(42);
  EXPECT_EQ(pace("chess", &bot, view, 0, true, waiting), 1609);
  JavaRand alone = NewJavaRand(42);
  EXPECT_EQ(pace("chess", &bot, view, 0, false, alone), 450);
}

TEST(BotPace, RangesByGameOverSeeds) {
  struct Case {
    std::string_view name, game;
    int level;
    wire::Object view;
    int64_t lo, hi;
  } cases[] = {
      {"chess level 5", "chess", 5, {{"tc", 0}}, 700, 1949},
      {"chess level 9", "chess", 9, {{"tc", 0}}, 700, 1399},
      {"chess level 11", "chess", 11, {{"tc", 0}}, 700, 1399},
      {"chess, 6 s left", "chess", 5, {{"tc", 60000}, {"left", wire::List{6000, 1}}}, 250, 250},
      {"chess, a clock with no list", "chess", 5, {{"tc", 60000}}, 700, 1949},
      {"poker may check", "poker", 3, {{"opt", wire::Object{{"chk", 1}}}}, 700, 1499},
      {"poker owes", "poker", 3, {{"opt", wire::Object{{"chk", 0}}}}, 900, 2299},
      {"poker without options", "poker", 3, {}, 900, 2299},
      {"dominoes", "dominoes", 3, {}, 800, 1899},
      {"rummy draws", "rummy", 3, {{"st", "draw"}}, 800, 1599},
      {"rummy plays", "rummy", 3, {{"st", "play"}}, 650, 1299},
  };
  for (const Case& c : cases) {
    const Bot bot = TeamBotAt(c.level);
    // Starting from the opposite extremes lets the first draw replace both.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int seed = 1; seed <= 1000; seed++) {
      JavaRand rand = NewJavaRand(Spread(seed));
      const int64_t w = pace(c.game, &bot, c.view, 0, true, rand);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
    }
    EXPECT_GE(lo, c.lo) << c.name;
    EXPECT_LE(hi, c.hi) << c.name;
    // The whole range is used, not a narrower one.
    const int64_t slack = (c.hi - c.lo) / 20;
    EXPECT_LE(lo, c.lo + slack) << c.name;
    EXPECT_GE(hi, c.hi - slack) << c.name;
  }
}

// Players that answer by a script and count their calls.
struct Fake {
  // The fakes are static functions with no object to count in, so these are shared by the tests
  // and must be reset before each use.
  static inline int plain = 0, god = 0;
  static inline bool godAnswers = false;
  static std::optional<wire::Object> Plain(const wire::Object&, int, const Bot*, Rand&) {
    plain++;
    return wire::Object{{"k", "plain"}};
  }
  static std::optional<wire::Object> God(const wire::Object&, int, const Bot*, Rand&,
                                         const wire::Object&) {
    // Counted before the answer is chosen, so a call that returns nothing still shows up.
    god++;
    if (!godAnswers) return std::nullopt;
    return wire::Object{{"k", "god"}};
  }
  static std::optional<wire::Object> Searching(const wire::Object& v, int s, const Bot* b, Rand& r,
                                               const wire::Object& a, const Thinking&) {
    // The searching player is counted and scripted as God, so the same checks hold whichever of
    // the two a game asks for.
    return God(v, s, b, r, a);
  }
};

TEST(BotDecide, AllSeeingPlayerOnlyAboveLevelTenWithTheMapElseThePlainOne) {
  // The first three players get no map of the hidden cards, the last three take it as their extra
  // argument.
  const Players fakes{Fake::Plain, Fake::Plain, Fake::Plain, Fake::God, Fake::God, Fake::Searching};
  const wire::Object view{{"x", 1}};
  const wire::Object all{{"hands", wire::List{}}};
  struct Case {
    std::string_view name;
    int level;
    bool map, godAnswers;
    std::string_view want;
    int godCalls;
  } cases[] = {
      {"ZEBO, the map, an answer", 11, true, true, "god", 1},
      {"ZEBO, the map, none", 11, true, false, "plain", 1},
      {"ZEBO without the map", 11, false, true, "plain", 0},
      {"level 10 with the map", 10, true, true, "plain", 0},
  };
  for (std::string_view game : {"poker", "dominoes", "rummy"}) {
    for (const Case& c : cases) {
      Fake::plain = Fake::god = 0;
      Fake::godAnswers = c.godAnswers;
      const Bot bot = TeamBotAt(c.level);
      JavaRand rand(1);
      // A missing map is passed as a null pointer. In the row where the map is given but God has
      // no answer, God is called once and the plain player's action comes back, so the bot still
      // acts.
      const auto a = decide(game, &view, 0, &bot, rand, nullptr, nullptr, c.map ? &all : nullptr,
                            false, Thinking{}, fakes);
      ASSERT_TRUE(a.has_value()) << game << ": " << c.name;
      EXPECT_EQ(a->at("k").text(), c.want) << game << ": " << c.name;
      EXPECT_EQ(Fake::god, c.godCalls) << game << ": " << c.name;
    }
  }
  // Chess has no all-seeing player; an unknown game or no view has no action.
  Fake::plain = Fake::god = 0;
  // White has a single legal move: the queen on b2 covers a2 and b1, and nothing guards her, so
  // the king must take her. The expected a1b2 therefore depends on no draw or search.
  const Pos only = *PosFromFEN("k7/8/8/8/8/8/1q6/K7 w - - 0 1");
  const Bot zebo = ZeboBot();
  JavaRand rand(1);
  const wire::Object chessView{{"draw", -1}, {"tc", 0}};
  const auto m =
      decide("chess", &chessView, 0, &zebo, rand, &only, nullptr, &all, false, Thinking{}, fakes);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("u").text(), "a1b2");
  EXPECT_EQ(Fake::god + Fake::plain, 0);
  EXPECT_FALSE(
      decide("go", &view, 0, &zebo, rand, nullptr, nullptr, &all, false, Thinking{}, fakes));
  EXPECT_FALSE(
      decide("poker", nullptr, 0, &zebo, rand, nullptr, nullptr, &all, false, Thinking{}, fakes));
}

// A dancing bot plays with closed eyes, whatever its players would do.
TEST(BotDecide, DancingPlaysWithClosedEyes) {
  const Players fakes{Fake::Plain, Fake::Plain, Fake::Plain, Fake::God, Fake::God, Fake::Searching};
  const Bot zebo = ZeboBot();
  Fake::plain = Fake::god = 0;
  const Pos start = *PosFromFEN(kStartFEN);
  const wire::Object offer{{"draw", 1}};
  JavaRand rand(3);
  // With an offer in the view the bot turns it down instead of moving; the later views carry -1
  // and get a move.
  auto a =
      decide("chess", &offer, 0, &zebo, rand, &start, nullptr, nullptr, true, Thinking{}, fakes);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->at("k").text(), "nodraw");
  const wire::Object plain{{"draw", -1}};
  std::vector<std::string> moves;
  for (int seed = 1; seed <= 200; seed++) {
    JavaRand r(Spread(seed));
    a = decide("chess", &plain, 0, &zebo, r, &start, nullptr, nullptr, true, Thinking{}, fakes);
    ASSERT_TRUE(a.has_value());
    ASSERT_GE(start.ParseUCI(a->at("u").text()), 0) << a->at("u").text();
    moves.push_back(a->at("u").text());
  }
  // unique only removes equal neighbours, so the moves must be sorted first. The start position
  // has 16 pawn moves and 4 knight moves; 200 draws give about ten of each, which makes it very
  // unlikely that one is missing.
  std::sort(moves.begin(), moves.end());
  EXPECT_EQ(std::unique(moves.begin(), moves.end()) - moves.begin(), 20);  // every opening move
  EXPECT_FALSE(decide("chess", &plain, 1, &zebo, rand, &start, nullptr, nullptr, true, Thinking{},
                      fakes));  // not its turn
  EXPECT_EQ(Fake::plain + Fake::god, 0);
}

TEST(BotEyesClosed, PokerNeverFoldsWhenItMayCheck) {
  // The two views are opposites: one may check or raise, the other owes 20 and may not raise. A
  // raise must be to the least amount allowed, 40, however high rmax is.
  const wire::Object check{
      {"opt", wire::Object{{"chk", 1}, {"raise", 1}, {"rmin", 40}, {"rmax", 500}}}};
  const wire::Object owes{{"opt", wire::Object{{"chk", 0}, {"call", 20}, {"raise", 0}}}};
  int raises = 0, folds = 0, calls = 0;
  for (int seed = 1; seed <= 1000; seed++) {
    JavaRand r(Spread(seed));
    const auto a = eyesClosed("poker", check, 0, r, nullptr);
    ASSERT_TRUE(a.has_value());
    const std::string k = a->at("k").text();
    ASSERT_TRUE(k == "check" || k == "raise") << k;
    if (k == "raise") {
      raises++;
      EXPECT_EQ(a->at("to").asInt(), 40);
    }
    // A second generator from the same seed keeps this draw independent of how many numbers the
    // first call used up.
    JavaRand r2(Spread(seed));
    const auto b = eyesClosed("poker", owes, 0, r2, nullptr);
    ASSERT_TRUE(b.has_value());
    if (b->at("k").text() == "fold") folds++;
    if (b->at("k").text() == "call") {
      calls++;
      EXPECT_EQ(b->at("amt").asInt(), 20);
    }
  }
  // A raise is expected in 30 of 100 cases and a fold in 25. Over 1000 seeds the usual spread is
  // about 14, so a margin of 60 is more than four times that.
  EXPECT_NEAR(raises, 300, 60);
  EXPECT_NEAR(folds, 250, 60);
  // When something is owed and no raise is allowed, folding and calling must be the only answers.
  EXPECT_EQ(folds + calls, 1000);
  JavaRand r(1);
  // Without the list of options there is nothing to choose from, and no action comes back.
  EXPECT_FALSE(eyesClosed("poker", wire::Object{}, 0, r, nullptr));
}

// The card just taken is left out of the choice unless that would leave none. In the last row the
// text and the 60 are skipped, which leaves only the 5s, and a took of -1 rules out no card.
TEST(BotEyesClosed, RummyKeepsTheCardItTookUnlessAlone) {
  struct Case {
    std::string_view name;
    wire::Object view;
    std::vector<int64_t> allowed;
  } cases[] = {
      {"took 7", {{"st", "play"}, {"me", wire::List{5, 7, 9}}, {"took", 7}}, {5, 9}},
      {"took the only card", {{"st", "play"}, {"me", wire::List{7}}, {"took", 7}}, {7}},
      {"bad entries left out",
       {{"st", "play"}, {"me", wire::List{"x", 60, 5, 5}}, {"took", -1}},
       {5}},
  };
  for (const Case& c : cases) {
    for (int seed = 1; seed <= 300; seed++) {
      JavaRand r(Spread(seed));
      const auto a = eyesClosed("rummy", c.view, 0, r, nullptr);
      ASSERT_TRUE(a.has_value()) << c.name;
      EXPECT_EQ(a->at("k").text(), "discard");
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), a->at("c").asInt()), c.allowed.end())
          << c.name << ": " << a->at("c").asInt();
    }
  }
  int fromDiscard = 0;
  const wire::Object draw{{"st", "draw"}, {"disc", 12}};
  const wire::Object empty{{"st", "draw"}, {"disc", -1}};
  for (int seed = 1; seed <= 1000; seed++) {
    JavaRand r(Spread(seed));
    if (eyesClosed("rummy", draw, 0, r, nullptr)->at("from").text() == "d") fromDiscard++;
    // The same seeds are used again, so those that took the discard above must now draw from the
    // stock, as -1 means that there is no discard to take.
    JavaRand r2(Spread(seed));
    EXPECT_EQ(eyesClosed("rummy", empty, 0, r2, nullptr)->at("from").text(), "s");
  }
  EXPECT_NEAR(fromDiscard, 250, 60);
  JavaRand r(1);
  // An empty hand and an unknown state both give no action.
  EXPECT_FALSE(
      eyesClosed("rummy", wire::Object{{"st", "play"}, {"me", wire::List{}}}, 0, r, nullptr));
  EXPECT_FALSE(eyesClosed("rummy", wire::Object{{"st", "done"}}, 0, r, nullptr));
}

TEST(BotEyesClosed, DominoesEndByTheFit) {
  // Each entry of "play" is a tile and its fit: 1 stands for the left end, 2 for the right, 3 for
  // both and 0 for neither. With 3 the end is drawn at random; with 0 the tile counts as
  // unplayable and the bot draws.
  const wire::List line{wire::List{3, 0}};
  struct Case {
    std::string_view name;
    wire::Object view;
    std::string_view want;  // "k" and, for a play, "e": "l", "r", or "coin"
  } cases[] = {
      {"fit 2 on a line", {{"play", wire::List{wire::List{5, 2}}}, {"line", line}}, "play r"},
      {"fit 1 on a line", {{"play", wire::List{wire::List{5, 1}}}, {"line", line}}, "play l"},
      {"fit 3 on a line", {{"play", wire::List{wire::List{5, 3}}}, {"line", line}}, "play coin"},
      {"an empty line", {{"play", wire::List{wire::List{5, 1}}}, {"line", wire::List{}}}, "play"},
      {"fit 0: draws", {{"play", wire::List{wire::List{5, 0}}}, {"canDraw", 1}}, "draw"},
      {"nothing to play: passes", {{"play", wire::List{}}, {"canPass", 1}}, "pass"},
      {"nothing at all", {{"play", wire::List{}}}, ""},
  };
  for (const Case& c : cases) {
    int rights = 0;
    for (int seed = 1; seed <= 400; seed++) {
      JavaRand r(Spread(seed));
      const auto a = eyesClosed("dominoes", c.view, 0, r, nullptr);
      if (c.want.empty()) {
        EXPECT_FALSE(a.has_value()) << c.name;
        // There is no action to read below, and dereferencing the empty result would be undefined.
        continue;
      }
      ASSERT_TRUE(a.has_value()) << c.name;
      std::string got = a->at("k").text();
      // The end is added only if the action names one. On an empty line it must not, so a stray
      // "e" would give "play l" or "play r" and fail against "play".
      if (a->count("e")) got += " " + a->at("e").text();
      if (c.want == "play coin") {
        ASSERT_TRUE(got == "play r" || got == "play l") << c.name << ": " << got;
        rights += got == "play r";
      } else {
        EXPECT_EQ(got, c.want) << c.name;
      }
    }
    if (c.want == "play coin") {
      // 400 fair tosses give 200 rights with a usual spread of 10, so a margin of 50 leaves room
      // for chance but not for a bot that favours one end.
      EXPECT_NEAR(rights, 200, 50) << c.name;
    }
  }
}

}  // namespace
}  // namespace palimbrosa::games
