#include "games/rummy_bots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bot_rands.h"
#include "games/bot_decisions.h"
#include "games/card_bots.h"
#include "games/roster.h"
#include "rummy_test_cards.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace rummy_bots_test {

using testing::Card;
using testing::Cards;
using testing::CountingRand;
using testing::FixedRand;

wire::List listOf(const std::vector<int>& v) {
  return wire::List(v.begin(), v.end());
}

// A seat's view: the phase, the hand, the discard's top, the card taken this turn, the melds.
wire::Object viewOf(std::string_view st, std::string_view hand, int disc = -1, int took = -1,
                    const std::vector<RummyMeld>& melds = {}) {
  wire::List ms;
  for (const RummyMeld& m : melds)
    ms.push_back(wire::Object{{"r", m.Run ? 1 : 0}, {"c", listOf(m.Cards)}, {"o", m.Owner}});
  return wire::Object{{"st", st},   {"me", listOf(hand.empty() ? std::vector<int>{} : Cards(hand))},
                      {"disc", disc}, {"took", took}, {"melds", std::move(ms)}};
}

RummyMeld meld(bool run, std::string_view cards) {
  return RummyMeld{run, Cards(cards), 1};
}

std::string text(const std::optional<wire::Object>& a) {
  return a ? wire::Encode(*a) : "none";
}

// A key of the answer as text; "" for none.
std::string key(const std::optional<wire::Object>& a, std::string_view k) {
  return a ? wire::OptString(&*a, k, "") : "";
}

const Bot& level(int l) {
  return *BotAtLevel(l);
}

wire::Object allOf(const std::vector<std::string_view>& hands, std::string_view stock) {
  wire::List hs;
  for (std::string_view h : hands)
    hs.push_back(listOf(h.empty() ? std::vector<int>{} : Cards(h)));
  return wire::Object{{"hands", std::move(hs)},
                      {"stock", listOf(stock.empty() ? std::vector<int>{} : Cards(stock))}};
}

TEST(RummyBots, NoDiscardMeansTheStockAtEveryLevel) {
  const wire::Object v = viewOf("draw", "4h 5h 6h Kc", -1);
  const wire::Object all = allOf({"4h 5h 6h Kc", "2c 3c"}, "7h");
  for (int l = 1; l <= 11; ++l) {
    for (int seed = 0; seed < 20; ++seed) {
      JavaRand rng = NewJavaRand(seed);
      const Bot& bot = l == 11 ? ZeboBot() : level(l);
      ASSERT_EQ(text(botRummy(v, 0, &bot, rng)), R"({"from":"s","k":"draw"})") << l;
      if (l == 11) {
        ASSERT_EQ(text(rummyGod(v, 0, &bot, rng, all)), R"({"from":"s","k":"draw"})");
      }
    }
  }
}

TEST(RummyBots, TheFirstLevelMissesDiscardsAndHoldsMeldsAtItsRates) {
  // The 7 of hearts makes a run of the 5 and 6: a useful discard.
  const wire::Object draw = viewOf("draw", "5h 6h Kc 9d", Card("7h"));
  const wire::Object play = viewOf("play", "5h 6h 7h Kc 9d Qs");
  int stock = 0, held = 0;
  // Seeds spread as the hub's secure source spreads them: the first draw of neighbouring seeds
  // is alike in the phones' generator.
  std::mt19937_64 seeds(7);
  for (int i = 0; i < 4000; ++i) {
    const auto seed = static_cast<int64_t>(seeds());
    JavaRand a = NewJavaRand(seed), b = NewJavaRand(seed);
    stock += text(botRummy(draw, 0, &level(1), a)) == R"({"from":"s","k":"draw"})";
    held += key(botRummy(play, 0, &level(1), b), "k") != "meld";
  }
  EXPECT_GE(stock, 880);
  EXPECT_LE(stock, 1120);
  EXPECT_GE(held, 1480);
  EXPECT_LE(held, 1720);
  // Level 5 never holds one back, and discards the single worst card: the king.
  const wire::Object noMeld = viewOf("play", "5h 6h Kc 9d 2c 2s");
  for (int seed = 0; seed < 500; ++seed) {
    JavaRand rng = NewJavaRand(seed);
    ASSERT_EQ(text(botRummy(play, 0, &level(5), rng)), R"({"c":[29,30,31],"k":"meld"})");
    ASSERT_EQ(text(botRummy(noMeld, 0, &level(5), rng)), R"({"c":11,"k":"discard"})");
  }
}

TEST(RummyBots, AHeldMeldIsRolledAgainAndStaysInHand) {
  // The 8 of clubs lays off on the table's run; the hearts run is the meld found.
  const std::vector<RummyMeld> table = {meld(true, "5c 6c 7c")};
  const wire::Object first = viewOf("play", "5h 6h 7h 8c Kd", -1, -1, table);
  const std::vector<RummyMeld> after = {meld(true, "5c 6c 7c 8c")};
  const wire::Object second = viewOf("play", "5h 6h 7h Kd Qs Jd Tc 9s", -1, -1, after);
  // {the first call's roll, what it answers}: held (below 40) lays off instead.
  for (const auto& [roll, want] : std::vector<std::pair<int, std::string>>{
           {10, R"({"c":6,"k":"lay","m":0})"}, {40, R"({"c":[29,30,31],"k":"meld"})"}}) {
    FixedRand rng(0.0, roll);
    EXPECT_EQ(text(botRummy(first, 0, &level(1), rng)), want);
  }
  // The next call rolls afresh; held again, the discard leaves the meld's cards in hand.
  for (int seed = 0; seed < 300; ++seed) {
    CountingRand rng(seed);
    const auto a = botRummy(second, 0, &level(1), rng);
    const std::string k = wire::OptString(&*a, "k", "");
    ASSERT_TRUE(k == "meld" || k == "discard") << k;
    if (k == "discard") {
      const int c = wire::OptInt(&*a, "c", -1);
      ASSERT_TRUE(c != Card("5h") && c != Card("6h") && c != Card("7h")) << seed;
      ASSERT_EQ(rng.ints, 2);  // the roll, then the pick
    }
  }
}

TEST(RummyBots, TheCardTakenIsKeptUnlessItIsTheLast) {
  std::mt19937 gen(11);
  for (int round = 0; round < 400; ++round) {
    std::vector<int> deck(52);
    for (int c = 0; c < 52; ++c)
      deck[c] = c;
    std::shuffle(deck.begin(), deck.end(), gen);
    const int n = 1 + static_cast<int>(gen() % 8);
    const std::vector<int> hand(deck.begin(), deck.begin() + n);
    const int took = hand[gen() % hand.size()];
    wire::Object v{{"st", "play"}, {"me", listOf(hand)}, {"disc", -1}, {"took", took},
                   {"melds", wire::List{}}};
    for (int l : {1, 3, 5, 6, 10, 11}) {
      JavaRand rng = NewJavaRand(round);
      const auto a = l == 11 ? rummyGod(v, 0, &ZeboBot(), rng, allOf({"", "2c 3c 4c"}, ""))
                             : botRummy(v, 0, &level(l), rng);
      ASSERT_TRUE(a);
      if (wire::OptString(&*a, "k", "") != "discard") continue;
      const int c = wire::OptInt(&*a, "c", -1);
      ASSERT_TRUE(c != took || n == 1) << "level " << l << " round " << round;
      ASSERT_NE(std::find(hand.begin(), hand.end(), c), hand.end());
    }
  }
}

TEST(RummyBots, BestMelds) {
  struct Case {
    const char* hand;
    const char* meld;  // "" for none
  };
  const Case cases[] = {
      {"Ah 2h 3h 9c", "Ah 2h 3h"},          // the ace low
      {"Qh Kh Ah 9c", ""},                   // not round the corner
      {"4c 4d 4h Kc Kd Ks", "Kc Kd Ks"},     // 30 points over 12
      {"9c 9d 9h 5s 6s 7s 8s", "5s 6s 7s 8s"},  // four cards over three
      {"7s 5s 6s", "5s 6s 7s"},              // in run order
      {"2c 2d 2h 2s Ac", "2c 2d 2h 2s"},     // a four-card set
      {"3d 4d 6d 7d 8d", "6d 7d 8d"},        // a gap closes a run
  };
  for (const Case& c : cases) {
    const auto m = findMeld(Cards(c.hand));
    EXPECT_EQ(m ? m->Cards : std::vector<int>{},
              c.meld[0] ? Cards(c.meld) : std::vector<int>{})
        << c.hand;
  }
  // The 9 of spades completes 9-9-9, but the run of four stays the hand's best meld.
  EXPECT_FALSE(meldWith(Cards("9c 9d 5s 6s 7s 8s"), Card("9h")));
  EXPECT_TRUE(meldWith(Cards("9c 9d 5s 6s 7s 8s"), Card("4s")));
  EXPECT_TRUE(meldWith(Cards("9c 9d Kh"), Card("9h")));
}

TEST(RummyBots, ClosenessCountsTheAceNextToTheTwo) {
  // Level 5 discards its single worst card (points less closeness).
  struct Case {
    const char* hand;
    const char* discard;
  };
  const Case cases[] = {
      // The two beside the ace scores 2 − 5 and the fours 4 − 6, so a four goes; were the ace
      // high, the two (2) would.
      {"Ah 2h 4c 4d", "4c"},
      // The king 12 from the ace keeps its 10 and goes before the nine; were the ace beside the
      // king, the king would score 5 and the nine (9) would go.
      {"Kh Ah 9s 5c 5d", "Kh"},
  };
  for (const Case& c : cases) {
    FixedRand rng(0.0);
    EXPECT_EQ(rummyDiscard(Cards(c.hand), -1, 5, rng), Card(c.discard)) << c.hand;
  }
}

TEST(RummyBots, TheMeasuringLevelsTakeADiscardThatCutsThreePoints) {
  // What the discard saves: the deadwood left (after laying off on the table's melds) before
  // it, against the least left once it comes in and the best card goes.
  struct Case {
    const char* name;
    const char* hand;
    const char* disc;
    std::vector<RummyMeld> melds;
    const char* from;
  };
  const Case cases[] = {
      {"a set: 30 to 10", "5c 5d Kh Qs", "5h", {}, "d"},
      {"17 to 11", "3c 4h Kd", "4c", {}, "d"},
      {"exactly three: 10 to 7", "4c 6h", "3d", {}, "d"},
      {"only two: 9 to 7", "4c 5h", "3d", {}, "s"},
      // Laid off on the table's run, the 3d leaves the ace alone: 3 to 1.
      {"two and a fit", "Ac 2s", "3d", {meld(true, "4d 5d 6d")}, "d"},
      {"no cut, no fit", "Ac 2s", "3d", {}, "s"},
  };
  for (const Case& c : cases) {
    const wire::Object v = viewOf("draw", c.hand, Card(c.disc), -1, c.melds);
    for (int l : {6, 10}) {
      JavaRand rng = NewJavaRand(1);
      EXPECT_EQ(key(botRummy(v, 0, &level(l), rng), "from"), c.from) << c.name;
    }
  }
}

TEST(RummyBots, TheAllSeeingDiscardKeepsTheNextPlayersCard) {
  // Without the next hand the 9d goes (the most points); knowing the next player holds 9c 9h,
  // it keeps the 9d and lets the 8s go.
  const std::vector<int> hand = Cards("9d 8s 2c 2d");
  EXPECT_EQ(exactDiscard(hand, -1, {}, nullptr), Card("9d"));
  const std::vector<int> next = Cards("9c 9h Kd");
  EXPECT_EQ(exactDiscard(hand, -1, {}, &next), Card("8s"));
  const wire::Object v = viewOf("play", "9d 8s 2c 2d");
  JavaRand rng = NewJavaRand(1);
  EXPECT_EQ(text(rummyGod(v, 0, &ZeboBot(), rng, allOf({"9d 8s 2c 2d", "9c 9h Kd"}, ""))),
            R"({"c":45,"k":"discard"})");
}

TEST(RummyBots, TheAllSeeingDrawComparesTheDiscardWithTheNextStockCard) {
  struct Case {
    const char* stock;
    const char* from;
  };
  // Hand 5c 5d Kh Qs with the 5h on the discard: the set either way from the 5s in the stock,
  // equal, and the 5h fits no table meld: the stock. A useless stock card: the discard.
  for (const Case c : {Case{"5s", "s"}, Case{"Jd", "d"}, Case{"", "d"}}) {
    const wire::Object v = viewOf("draw", "5c 5d Kh Qs", Card("5h"));
    JavaRand rng = NewJavaRand(1);
    EXPECT_EQ(key(rummyGod(v, 0, &ZeboBot(), rng, allOf({"5c 5d Kh Qs", "2c"}, c.stock)), "from"),
              c.from)
        << c.stock;
  }
}

TEST(RummyBots, OneHandInTheMapLeavesTheDecisionToTheSeatPlayer) {
  const wire::Object v = viewOf("play", "9d 8s 2c 2d");
  const wire::Object one = allOf({"9d 8s 2c 2d"}, "");
  JavaRand rng = NewJavaRand(1);
  EXPECT_FALSE(rummyGod(v, 0, &ZeboBot(), rng, one));
  for (int seed = 0; seed < 50; ++seed) {
    JavaRand a = NewJavaRand(seed), b = NewJavaRand(seed);
    EXPECT_EQ(decide("rummy", &v, 0, &ZeboBot(), a, nullptr, nullptr, &one, false, Thinking{}),
              botRummy(v, 0, &ZeboBot(), b));
  }
}

// The most points that disjoint melds cover, trying every meld of the remaining cards that
// holds the first of them.
int bruteCover(const std::vector<int>& cards, uint32_t left, std::map<uint32_t, int>& memo) {
  if (left == 0) return 0;
  if (auto it = memo.find(left); it != memo.end()) return it->second;
  const int first = std::countr_zero(left);
  const uint32_t rest = left & ~(1u << first);
  int best = bruteCover(cards, rest, memo);
  for (uint32_t sub = rest;; sub = (sub - 1) & rest) {
    const uint32_t m = sub | (1u << first);
    if (std::popcount(m) >= 3) {
      std::vector<int> picked;
      int points = 0;
      for (uint32_t b = m; b != 0; b &= b - 1) {
        picked.push_back(cards[std::countr_zero(b)]);
        points += cardPoints(picked.back());
      }
      bool set = picked.size() <= 4, run = true;
      std::vector<int> values;
      for (int c : picked) {
        set = set && rankOf(c) == rankOf(picked[0]);
        run = run && suitOf(c) == suitOf(picked[0]);
        values.push_back((rankOf(c) + 1) % 13);
      }
      std::sort(values.begin(), values.end());
      for (size_t i = 1; i < values.size(); ++i)
        run = run && values[i] == values[i - 1] + 1;
      if (set || run) best = std::max(best, points + bruteCover(cards, left & ~m, memo));
    }
    if (sub == 0) break;
  }
  memo[left] = best;
  return best;
}

TEST(RummyBots, DeadwoodEqualsABruteForceOverEveryPartition) {
  std::mt19937 gen(2026);
  for (int round = 0; round < 3000; ++round) {
    // Cards from a narrow pool, so that sets of four and runs through the ace are common.
    const int low = static_cast<int>(gen() % 13);
    std::vector<int> pool;
    for (int r = 0; r < 5; ++r)
      for (int s = 0; s < 4; ++s)
        pool.push_back(s * 13 + (low + r) % 13);
    std::shuffle(pool.begin(), pool.end(), gen);
    const size_t n = 1 + gen() % 11;
    const std::vector<int> hand(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
    int total = 0;
    for (int c : hand)
      total += cardPoints(c);
    std::map<uint32_t, int> memo;
    const int expected = total - bruteCover(hand, (1u << n) - 1, memo);
    ASSERT_EQ(deadwood(hand), expected) << "round " << round;
  }
  // Of 17 cards the first 16 count.
  std::vector<int> hand;
  for (int c = 0; c < 17; ++c)
    hand.push_back((c * 7) % 52);
  const std::vector<int> first16(hand.begin(), hand.begin() + 16);
  EXPECT_EQ(deadwood(hand), deadwood(first16));
  EXPECT_EQ(deadwood(Cards("Ac 2c 3c 4c 4d 4h 4s")), 0 + 0);
  EXPECT_EQ(deadwood({}), 0);
}

}  // namespace rummy_bots_test
}  // namespace palimbrosa::games
