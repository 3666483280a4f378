#include "games/poker_bots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "../allocation_count.h"
#include "bot_rands.h"
#include "games/bot_decisions.h"
#include "games/card_bots.h"
#include "games/hub.h"
#include "games/poker_hands.h"
#include "games/poker_rules.h"
#include "games/roster.h"
#include "rummy_test_cards.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace poker_bots_test {

using testing::Cards;
using testing::CountingRand;
using testing::FixedRand;

wire::List listOf(const std::vector<int>& cards) {
  return wire::List(cards.begin(), cards.end());
}

// A heads-up view for seat 0: its hole, the board, the options, the other seat in the hand.
struct Spot {
  std::string hole = "As Ah";
  std::string board;
  int64_t call = 0, pot = 40, bb = 20, cur = 0, stack = 1000, bet = 0;
  int chk = 1, raise = 1;
  int64_t rmin = 40, rmax = 1000;
  int others = 1;  // seats after seat 0, each in the hand
};

wire::Object viewOf(const Spot& s) {
  wire::Object v;
  v["board"] = s.board.empty() ? wire::List{} : listOf(Cards(s.board));
  v["pot"] = s.pot;
  v["bb"] = s.bb;
  v["cur"] = s.cur;
  wire::List seats;
  seats.push_back(wire::Object{{"cards", listOf(Cards(s.hole))},
                               {"stack", s.stack},
                               {"bet", s.bet},
                               {"in", 1},
                               {"fold", 0},
                               {"gone", 0}});
  for (int i = 0; i < s.others; ++i)
    seats.push_back(wire::Object{{"stack", 1000}, {"bet", 0}, {"in", 1}, {"fold", 0}, {"gone", 0}});
  v["seats"] = std::move(seats);
  v["opt"] = wire::Object{{"call", s.call}, {"chk", s.chk},   {"raise", s.raise},
                          {"rmin", s.rmin}, {"rmax", s.rmax}};
  return v;
}

// The all-seeing map: seat i holds holes[i].
wire::Object godOf(const std::vector<std::string>& holes, const std::string& board5) {
  wire::List hole;
  for (const std::string& h : holes)
    hole.push_back(listOf(Cards(h)));
  return wire::Object{{"hole", std::move(hole)}, {"board5", listOf(Cards(board5))}};
}

std::string kindOf(const std::optional<wire::Object>& a) {
  return a ? wire::OptString(&*a, "k", "?") : "none";
}

const Bot& level(int l) {
  return *BotAtLevel(l);
}

TEST(PokerBots, NoDecisionWithoutOptionsOrAHole) {
  const wire::Object god = godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c");
  struct Case {
    const char* name;
    void (*bend)(wire::Object&);
  };
  const Case cases[] = {
      {"no opt", [](wire::Object& v) { v.erase("opt"); }},
      {"opt not an object", [](wire::Object& v) { v["opt"] = 1; }},
      {"no seats", [](wire::Object& v) { v.erase("seats"); }},
      {"no cards", [](wire::Object& v) { v["seats"].list()[0].object().erase("cards"); }},
      {"one card", [](wire::Object& v) { v["seats"].list()[0].object()["cards"] = wire::List{5}; }},
      {"a card twice",
       [](wire::Object& v) { v["seats"].list()[0].object()["cards"] = wire::List{5, 5}; }},
      {"a card off the deck",
       [](wire::Object& v) { v["seats"].list()[0].object()["cards"] = wire::List{5, 52}; }},
  };
  for (const Case& c : cases) {
    wire::Object v = viewOf({});
    c.bend(v);
    CountingRand rng(7);
    EXPECT_FALSE(botPoker(v, 0, &level(5), rng)) << c.name;
    // The all-seeing player reads its hole from the map, so only the view's own faults stop it.
    const bool viewBroken = !wire::OptObject(&v, "opt") || !wire::OptArray(&v, "seats");
    if (viewBroken) {
      EXPECT_FALSE(pokerGod(v, 0, &ZeboBot(), rng, god)) << c.name;
    }
  }
  CountingRand rng(7);
  wire::Object noOpt = viewOf({});
  noOpt.erase("opt");
  EXPECT_FALSE(pokerGod(noOpt, 0, &ZeboBot(), rng, god));
  EXPECT_FALSE(pokerGod(viewOf({}), 0, &ZeboBot(), rng, godOf({"As", "Kc Kd"}, "2c 7d 9h Js 3c")));
}

TEST(PokerBots, EquityOfNoTrialsIsEvenAndDrawsNothing) {
  for (int trials : {0, -3}) {
    CountingRand rng(1);
    EXPECT_EQ(equity({Cards("As Ah")[0], Cards("As Ah")[1]}, {}, 1, trials, rng), 0.5);
    EXPECT_EQ(rng.draws, 0);
  }
}

TEST(PokerBots, EquityDrawsTheDealItNeedsAndAllocatesNothing) {
  const std::vector<int> hole = Cards("Kc Qd");
  // {board, opponents, draws a trial}: 2 per opponent and what the board lacks; 9 is taken as 8.
  struct Case {
    const char* board;
    int opponents;
    int perTrial;
  };
  for (const Case c : {Case{"", 1, 7}, Case{"2c 7d 9h", 3, 8}, Case{"2c 7d 9h Js 3c", 9, 16},
                       Case{"2c 7d 9h Js", 0, 3}}) {
    CountingRand rng(3);
    const std::vector<int> board = c.board[0] ? Cards(c.board) : std::vector<int>{};
    const long before = palimbrosa::testing::AllocationCount();
    const double eq = equity({hole[0], hole[1]}, board, c.opponents, 50, rng);
    EXPECT_EQ(palimbrosa::testing::AllocationCount(), before) << c.board;
    EXPECT_EQ(rng.ints, 50 * c.perTrial) << c.board;
    EXPECT_GE(eq, 0.0);
    EXPECT_LE(eq, 1.0);
  }
}

// The exact share of the pot against every deal of the cards still to come, each equally likely.
double exactShare(const std::vector<int>& hole, const std::vector<int>& board, int opponents) {
  std::vector<int> unseen;
  for (int c = 0; c < 52; ++c) {
    if (std::find(hole.begin(), hole.end(), c) == hole.end() &&
        std::find(board.begin(), board.end(), c) == board.end()) {
      unseen.push_back(c);
    }
  }
  double sum = 0;
  long deals = 0;
  std::vector<bool> used(52);
  std::array<int, 7> mine{hole[0], hole[1]};
  std::array<int, 7> full{};
  std::vector<int> opp;
  const auto score = [&] {
    int best = -1, ties = 0;
    const int my = handBest(mine);
    for (size_t k = 0; k < opp.size(); k += 2) {
      std::array<int, 7> theirs{opp[k], opp[k + 1]};
      std::copy(mine.begin() + 2, mine.end(), theirs.begin() + 2);
      const int v = handBest(theirs);
      if (v > best) {
        best = v;
        ties = 1;
      } else if (v == best) {
        ++ties;
      }
    }
    ++deals;
    if (my > best) sum += 1;
    if (my == best) sum += 1.0 / (ties + 1);
  };
  // The board first (every set of the cards it lacks), then each opponent's unordered pair.
  const auto pairs = [&](auto&& self, int k) -> void {
    if (k == opponents) return score();
    for (size_t a = 0; a < unseen.size(); ++a) {
      if (used[unseen[a]]) continue;
      for (size_t b = a + 1; b < unseen.size(); ++b) {
        if (used[unseen[b]]) continue;
        used[unseen[a]] = used[unseen[b]] = true;
        opp.push_back(unseen[a]);
        opp.push_back(unseen[b]);
        self(self, k + 1);
        opp.resize(opp.size() - 2);
        used[unseen[a]] = used[unseen[b]] = false;
      }
    }
  };
  const auto boards = [&](auto&& self, size_t from, int at) -> void {
    if (at == 7) return pairs(pairs, 0);
    for (size_t i = from; i < unseen.size(); ++i) {
      used[unseen[i]] = true;
      mine[at] = unseen[i];
      self(self, i + 1, at + 1);
      used[unseen[i]] = false;
    }
  };
  std::copy(board.begin(), board.end(), mine.begin() + 2);
  (void)full;
  boards(boards, 0, 2 + static_cast<int>(board.size()));
  return sum / static_cast<double>(deals);
}

TEST(PokerBots, EquityMatchesExactEnumeration) {
  struct Case {
    const char* hole;
    const char* board;
    int opponents;
  };
  const Case cases[] = {
      {"Ah Kh", "2h 7h Jc 9d 3s", 1},  // the river: 990 hands
      {"9c 9d", "2h 7h Jc Td", 1},     // the turn: 45,540 deals
      {"Qs Js", "Ts 4s 2d", 1},        // the flop: 1,070,190 deals
      {"Ac 5c", "5d 8h Ks 2c 9c", 2},  // two opponents on the river: 893,970 deals
  };
  for (const Case& c : cases) {
    const std::vector<int> hole = Cards(c.hole);
    const std::vector<int> board = Cards(c.board);
    const double exact = exactShare(hole, board, c.opponents);
    JavaRand rng = NewJavaRand(42);
    const double est = equity({hole[0], hole[1]}, board, c.opponents, 200'000, rng);
    EXPECT_NEAR(est, exact, 0.006) << c.hole << " | " << c.board;
  }
}

TEST(PokerBots, EquityMatchesThePublicFiguresBeforeTheFlop) {
  struct Case {
    const char* hole;
    double share;
  };
  for (const Case c : {Case{"As Ah", 0.852}, Case{"Ks Kh", 0.824}, Case{"7s 2h", 0.346}}) {
    const std::vector<int> hole = Cards(c.hole);
    JavaRand rng = NewJavaRand(2026);
    EXPECT_NEAR(equity({hole[0], hole[1]}, {}, 1, 100'000, rng), c.share, 0.01) << c.hole;
  }
}

TEST(PokerBots, RaiseTargets) {
  struct Case {
    int64_t cur, pot, bb, rmin, rmax, chips;
    int style;
    double draw;
    int64_t to;
  };
  const Case cases[] = {
      {20, 0, 10, 40, 1000, 1000, 0, 0.9, 40},  // pot 0: one big blind on cur, up to rmin
      {20, 0, 10, 40, 1000, 60, 0, 0.9, 1000},  // above 60 % of the bot's chips: all in
      {20, 100, 10, 40, 1000, 1000, 0, 0.5, 90},    // 20 + 62, up to a multiple of 10
      {20, 100, 10, 40, 1000, 1000, 2, 0.5, 130},   // 20 + 102
      {20, 100, 10, 40, 100, 1000, 2, 0.5, 100},    // past rmax: rmax
      {0, 3, 10, 10, 1000, 1000, 0, 0.0, 10},       // a size under the big blind is one
  };
  for (const Case& c : cases) {
    Bot bot = level(5);
    bot.Style = c.style;
    FixedRand rng(c.draw);
    EXPECT_EQ(raiseTo(c.cur, c.pot, c.bb, c.rmin, c.rmax, c.chips, &bot, rng), c.to)
        << c.cur << " " << c.pot << " style " << c.style;
  }
}

TEST(PokerBots, HoleAtReadsOnlyAPairOfDifferentCards) {
  const wire::List holes{wire::List{1, 2}, wire::List{3}, wire::List{4, 4}, wire::List{5, "6"},
                         7, wire::List{8.0, 9}};
  EXPECT_EQ(holeAt(&holes, 0), (std::array<int, 2>{1, 2}));
  for (int seat : {1, 2, 4, 6, -1}) EXPECT_FALSE(holeAt(&holes, seat)) << seat;
  // Entries go through the codec's forgiving element reader, as a decoded view's would.
  EXPECT_EQ(holeAt(&holes, 3), (std::array<int, 2>{5, 6}));
  EXPECT_EQ(holeAt(&holes, 5), (std::array<int, 2>{8, 9}));
  EXPECT_FALSE(holeAt(nullptr, 0));
}

TEST(PokerBots, WithNoOpponentLeftTheEstimateIsAgainstOne) {
  // Both others folded: the estimate deals one opponent (7 draws a trial before the flop) and
  // the raise test reads strength as twice the share.
  for (int seed = 0; seed < 300; ++seed) {
    Spot s;
    s.hole = "Jc Td";
    s.others = 2;
    wire::Object v = viewOf(s);
    for (int i = 1; i <= 2; ++i) v["seats"].list()[i].object()["fold"] = 1;
    const Bot& bot = level(4);
    CountingRand rng(seed);
    const auto a = botPoker(v, 0, &bot, rng);
    JavaRand again = NewJavaRand(seed);
    const std::vector<int> hole = Cards(s.hole);
    const double eq = equity({hole[0], hole[1]}, {}, 1, 40 + 22 * 4, again);
    const double u = again.NextDouble();
    const double strength = 2 * eq + (1.24 - 0.116 * 4) * (u - 0.5);
    ASSERT_EQ(kindOf(a), strength >= 1.3 - 0.1 * bot.Style ? "raise" : "check") << seed;
  }
}

// Views met at a real table: the seat to act at each decision of a few seeded hands.
std::vector<std::pair<wire::Object, int>> tableViews(int want) {
  std::vector<std::pair<wire::Object, int>> out;
  for (int game = 0; static_cast<int>(out.size()) < want; ++game) {
    JavaRand deal = NewJavaRand(900 + game);
    auto rules = NewPoker(2 + game % 4, 1000, 0, deal, 0);
    JavaRand play = NewJavaRand(game);
    int64_t now = 0;
    for (int step = 0; step < 12 && static_cast<int>(out.size()) < want && !rules->Over(); ++step) {
      if (rules->Turn() < 0) {
        now = std::max(now, rules->NextAt());
        rules->Tick(now);
        continue;
      }
      const int seat = rules->Turn();
      wire::Object v = rules->View(seat, now);
      out.emplace_back(v, seat);
      const auto a = botPoker(v, seat, &level(1 + step % 10), play);
      if (!a || !rules->Act(seat, *a, now).empty()) rules->Timeout(now);
    }
  }
  return out;
}

TEST(PokerBots, TheSameSeedAndViewGiveTheSameAction) {
  const auto views = tableViews(20);
  for (size_t i = 0; i < views.size(); ++i) {
    const auto& [v, seat] = views[i];
    const Bot& bot = level(1 + static_cast<int>(i % 10));
    for (int seed = 0; seed < 1000; ++seed) {
      JavaRand a = NewJavaRand(seed), b = NewJavaRand(seed);
      const auto first = botPoker(v, seat, &bot, a);
      ASSERT_TRUE(first) << i;
      ASSERT_EQ(first, botPoker(v, seat, &bot, b)) << "view " << i << " seed " << seed;
      ASSERT_EQ(a.NextLong(), b.NextLong()) << "view " << i << " seed " << seed;
    }
  }
}

TEST(PokerBots, SeatPlayerBounds) {
  // {spot, kinds allowed on every seed}
  struct Case {
    const char* name;
    Spot spot;
    std::vector<std::string> kinds;
  };
  Spot noRaise;  // aces may not raise: always a check
  noRaise.raise = 0;
  Spot halfBlind;  // 7-2 facing half a big blind: never a fold
  halfBlind.hole = "7s 2h";
  halfBlind.board = "Ac Kd Qh";
  halfBlind.chk = 0;
  halfBlind.call = 10;
  halfBlind.pot = 500;
  halfBlind.raise = 0;
  const Case cases[] = {{"no raise", noRaise, {"check"}}, {"half a blind", halfBlind, {"call"}}};
  for (const Case& c : cases) {
    for (int seed = 0; seed < 500; ++seed) {
      JavaRand rng = NewJavaRand(seed);
      const std::string k = kindOf(botPoker(viewOf(c.spot), 0, &level(1 + seed % 10), rng));
      ASSERT_NE(std::find(c.kinds.begin(), c.kinds.end(), k), c.kinds.end()) << c.name << seed;
    }
  }
}

TEST(PokerBots, AnAllInAboveTheStackIsCalledOnlyOnTheOddsAndAFifth) {
  // Call 300 into a pot of 200 with 120 behind: odds 0.6, so a call needs a share of 0.65.
  int calls = 0, folds = 0;
  for (const char* hole : {"As Ad", "Kh Qh", "9c 8c", "7s 2h", "Jd Jc"}) {
    for (int seed = 0; seed < 40; ++seed) {
      Spot s;
      s.hole = hole;
      s.board = "Ah 9d 4c";
      s.chk = 0;
      s.call = 300;
      s.pot = 200;
      s.stack = 120;
      JavaRand rng = NewJavaRand(seed), again = NewJavaRand(seed);
      const auto a = botPoker(viewOf(s), 0, &level(7), rng);
      const std::vector<int> h = Cards(hole);
      const double eq = equity({h[0], h[1]}, Cards(s.board), 1, 40 + 22 * 7, again);
      if (eq >= 0.6 + 0.05) {
        ASSERT_EQ(a, (wire::Object{{"k", "call"}, {"amt", 120}})) << hole << seed;
        ++calls;
      } else {
        ASSERT_EQ(kindOf(a), "fold") << hole << seed;
        ++folds;
      }
    }
  }
  EXPECT_GT(calls, 0);
  EXPECT_GT(folds, 0);
}

TEST(PokerBots, TheAllSeeingWinnerRaisesAndTheLoserFolds) {
  const std::string board = "2c 7d 9h Js 3c";
  const wire::Object wins = godOf({"As Ah", "Kc Kd"}, board);
  const wire::Object loses = godOf({"Kc Kd", "As Ah"}, board);
  Spot open;  // nothing to call
  Spot facing;
  facing.chk = 0;
  facing.call = 100;
  facing.cur = 100;
  for (int seed = 0; seed < 500; ++seed) {
    JavaRand rng = NewJavaRand(seed);
    ASSERT_EQ(kindOf(pokerGod(viewOf(open), 0, &ZeboBot(), rng, wins)), "raise") << seed;
    ASSERT_EQ(kindOf(pokerGod(viewOf(facing), 0, &ZeboBot(), rng, loses)), "fold") << seed;
  }
  int raises = 0;
  for (int seed = 0; seed < 10'000; ++seed) {
    JavaRand rng = NewJavaRand(seed);
    const auto a = pokerGod(viewOf(facing), 0, &ZeboBot(), rng, wins);
    if (kindOf(a) == "raise") {
      ++raises;
    } else {
      ASSERT_EQ(a, (wire::Object{{"k", "call"}, {"amt", 100}})) << seed;
    }
  }
  EXPECT_GE(raises, 7800);
  EXPECT_LE(raises, 8200);
}

TEST(PokerBots, TheAllSeeingRaiseTargets) {
  // Winning: a small call (or none) raises to cur + the larger of pot and 2 bb, up to a big
  // blind multiple, between rmin and rmax; a call of 3 bb or more raises all in.
  struct Case {
    int64_t call, cur, pot, rmin, rmax;
    int64_t to;
  };
  const Case cases[] = {
      {0, 0, 30, 20, 1000, 40},      // 0 + max(30, 40)
      {0, 0, 130, 20, 1000, 140},    // 130 up to 140
      {40, 40, 100, 80, 1000, 140},  // a call under 3 bb
      {60, 60, 100, 120, 1000, 1000},  // a call of 3 bb: all in
      {0, 0, 990, 20, 500, 500},     // at most rmax
      {0, 0, 10, 70, 1000, 80},      // at least rmin, then up to a multiple
  };
  for (const Case& c : cases) {
    Spot s;
    s.chk = c.call == 0 ? 1 : 0;
    s.call = c.call;
    s.cur = c.cur;
    s.pot = c.pot;
    s.rmin = c.rmin;
    s.rmax = c.rmax;
    FixedRand rng(0.5, 0);
    const auto a = pokerGod(viewOf(s), 0, &ZeboBot(), rng, godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c"));
    EXPECT_EQ(a, (wire::Object{{"k", "raise"}, {"to", c.to}})) << c.call << " " << c.pot;
  }
}

TEST(PokerBots, TheAllSeeingLoserBluffsOnlyAgainstHighCardsBeforeTheRiver) {
  // Losing at the showdown, nothing to call; the opponent holds only a high card so far.
  const wire::Object god = godOf({"2s 3h", "Kc Qd"}, "8c 9d 4h Kh 6c");
  struct Case {
    const char* board;
    bool bluffs;
  };
  for (const Case c : {Case{"8c 9d 4h", true}, Case{"8c 9d 4h Kh", false},
                       Case{"8c 9d 4h Kh 6c", false}, Case{"", false}}) {
    int raises = 0;
    for (int seed = 0; seed < 10'000; ++seed) {
      Spot s;
      s.hole = "2s 3h";
      s.board = c.board;
      JavaRand rng = NewJavaRand(seed);
      const std::string k = kindOf(pokerGod(viewOf(s), 0, &ZeboBot(), rng, god));
      ASSERT_TRUE(k == "raise" || k == "check") << k;
      raises += k == "raise";
    }
    // On the turn the king pairs the opponent: no longer a high card.
    if (c.bluffs) {
      EXPECT_GE(raises, 4300) << c.board;
      EXPECT_LE(raises, 4700) << c.board;
    } else {
      EXPECT_EQ(raises, 0) << c.board;
    }
  }
}

TEST(PokerBots, TheAllSeeingPlayerNeedsEveryOpponentsPair) {
  Spot s;
  s.others = 2;
  JavaRand rng = NewJavaRand(1);
  EXPECT_FALSE(pokerGod(viewOf(s), 0, &ZeboBot(), rng, godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c")));
  // A folded seat's pair is not needed, and with no opponent at all there is no decision.
  wire::Object v = viewOf(s);
  v["seats"].list()[2].object()["fold"] = 1;
  EXPECT_TRUE(pokerGod(v, 0, &ZeboBot(), rng, godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c")));
  v["seats"].list()[1].object()["in"] = 0;
  EXPECT_FALSE(pokerGod(v, 0, &ZeboBot(), rng, godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c")));
  // The dispatcher then asks the seat player.
  const wire::Object missing = godOf({"As Ah", "Kc Kd"}, "2c 7d 9h Js 3c");
  for (int seed = 0; seed < 50; ++seed) {
    JavaRand a = NewJavaRand(seed), b = NewJavaRand(seed);
    const wire::Object three = viewOf(s);
    const auto played = decide("poker", &three, 0, &ZeboBot(), a, nullptr, nullptr, &missing,
                               false, Thinking{});
    ASSERT_TRUE(played);
    ASSERT_EQ(played, botPoker(three, 0, &ZeboBot(), b)) << seed;
  }
}

TEST(PokerBots, TheAllSeeingPlayerWinsFreezeOutsAgainstTheFirstLevel) {
  int zeboWins = 0;
  for (int game = 0; game < 200; ++game) {
    const int zebo = game % 2;
    JavaRand deal = NewJavaRand(5000 + game);
    auto rules = NewPoker(2, 1000, 10, deal, 0);
    int64_t now = 0;
    for (int step = 0; step < 20'000 && !rules->Over(); ++step) {
      const int seat = rules->Turn();
      if (seat < 0) {
        now = std::max(now, rules->NextAt());
        rules->Tick(now);
        continue;
      }
      const wire::Object v = rules->View(seat, now);
      JavaRand rng = NewJavaRand(game * 100'003 + step);
      std::optional<wire::Object> a;
      if (seat == zebo) a = pokerGod(v, seat, &ZeboBot(), rng, *godView(*rules, 2));
      if (!a) a = botPoker(v, seat, seat == zebo ? &ZeboBot() : &level(1), rng);
      ASSERT_TRUE(a) << game;
      ASSERT_EQ(rules->Act(seat, *a, now), "") << game << " " << wire::Encode(*a);
    }
    ASSERT_TRUE(rules->Over()) << game;
    zeboWins += rules->Winner() == zebo;
  }
  EXPECT_GE(zeboWins, 170);
}

}  // namespace poker_bots_test
}  // namespace palimbrosa::games
