/*
 * Checks the poker hand evaluators against worked values, full enumeration and a brute-force
 * search. The constexpr and helper functions turn named cards into card numbers and expected
 * fields into packed values, so a case states a result without calling the code under test. eval5
 * is checked first against those values and against known counts over the whole deck, then serves
 * as the reference for handValue and handBest on six and seven cards. The last cases pin down what
 * handBest writes to its output array, what happens with too few or too many cards, and that no
 * call allocates.
 */
#include "games/poker_hands.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "../allocation_count.h"
#include "games/cards.h"
#include "games/rand.h"

namespace palimbrosa::games {
namespace poker_hands_test {

// Suits and ranks by name, so the cases read as hands.
enum Suit { kClubs, kDiamonds, kHearts, kSpades };
// The order matters: a rank's number runs from 0 for a two to 12 for an ace, and it is both the
// offset within a suit and the digit that Fields packs.
enum Rank { k2, k3, k4, k5, k6, k7, k8, k9, kT, kJ, kQ, kK, kA };
// Gives each card its own number from 0 to 51: the two of clubs is 0 and the ace of spades is 3 *
// 13 + 12 = 51. The loops over the whole deck rely on this range.
constexpr int Card(Rank r, Suit s) {
  return s * 13 + r;
}

int Eval(const std::array<int, 5>& c) {
  return eval5(c[0], c[1], c[2], c[3], c[4]);
}

// Packs the category above five four-bit digits, the most significant first, so comparing two
// values as plain integers compares category, then each digit in turn. Kings with ace, seven and
// three give 1, 11, 12, 5, 1, 0, or 0x1BC510. A rank is at most 12, so no digit spills into its
// neighbour; digits a category does not use must be 0.
int Fields(int category, std::array<int, 5> f) {
  return (category << 20) | (f[0] << 16) | (f[1] << 12) | (f[2] << 8) | (f[3] << 4) | f[4];
}

// The highest eval5 over every five, tried one by one: what handValue must equal.
int BestOfEveryFive(const std::vector<int>& c) {
  // Stays -1 when there are fewer than five cards, since the innermost loop then never runs.
  int best = -1;
  const size_t n = c.size();
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a + 1; b < n; ++b)
      for (size_t d = b + 1; d < n; ++d)
        for (size_t e = d + 1; e < n; ++e)
          for (size_t f = e + 1; f < n; ++f)
            best = std::max(best, eval5(c[a], c[b], c[d], c[e], c[f]));
  return best;
}

TEST(PokerHands, WorkedValues) {
  struct Case {
    std::array<int, 5> cards;
    int category;
    std::array<int, 5> fields;
  };
  // The digits are ranks in the order they decide a tie: the cards that form the hand first, then
  // the kickers downwards. The ace counts low in A-2-3-4-5, so its digit is 3, the rank of the
  // five. The full house of eights over twos has digits 6 and 0, where the 0 is the pair's rank
  // and not an empty place.
  const Case cases[] = {
      {{Card(kK, kSpades), Card(kK, kDiamonds), Card(kA, kClubs), Card(k7, kHearts),
        Card(k3, kClubs)},
       1,
       {11, 12, 5, 1, 0}},
      {{Card(kA, kClubs), Card(k2, kDiamonds), Card(k3, kHearts), Card(k4, kSpades),
        Card(k5, kClubs)},
       4,
       {3, 0, 0, 0, 0}},
      {{Card(kA, kHearts), Card(k2, kHearts), Card(k3, kHearts), Card(k4, kHearts),
        Card(k5, kHearts)},
       8,
       {3, 0, 0, 0, 0}},
      {{Card(k2, kHearts), Card(k3, kHearts), Card(k4, kHearts), Card(k5, kHearts),
        Card(k6, kHearts)},
       8,
       {4, 0, 0, 0, 0}},
      {{Card(k8, kClubs), Card(k8, kDiamonds), Card(k8, kHearts), Card(k2, kSpades),
        Card(k2, kClubs)},
       6,
       {6, 0, 0, 0, 0}},
      {{Card(kJ, kClubs), Card(kJ, kDiamonds), Card(k4, kHearts), Card(k4, kSpades),
        Card(k9, kClubs)},
       2,
       {9, 2, 7, 0, 0}},
      // A straight does not wrap past the ace.
      {{Card(kQ, kClubs), Card(kK, kDiamonds), Card(kA, kHearts), Card(k2, kSpades),
        Card(k3, kClubs)},
       0,
       {12, 11, 10, 1, 0}},
      {{Card(kT, kSpades), Card(kJ, kSpades), Card(kQ, kSpades), Card(kK, kSpades),
        Card(kA, kSpades)},
       8,
       {12, 0, 0, 0, 0}},
      {{Card(k9, kClubs), Card(k9, kDiamonds), Card(k9, kHearts), Card(k9, kSpades),
        Card(kA, kClubs)},
       7,
       {7, 12, 0, 0, 0}},
      {{Card(k9, kClubs), Card(k9, kDiamonds), Card(k9, kHearts), Card(k4, kSpades),
        Card(kA, kClubs)},
       3,
       {7, 12, 2, 0, 0}},
      {{Card(k9, kClubs), Card(kJ, kClubs), Card(k2, kClubs), Card(k4, kClubs), Card(kA, kClubs)},
       5,
       {12, 9, 7, 2, 0}},
  };
  for (const Case& c : cases) {
    const int want = Fields(c.category, c.fields);
    EXPECT_EQ(Eval(c.cards), want) << c.category;
    EXPECT_EQ(handValue(c.cards), want) << c.category;
    EXPECT_EQ(handCategory(want), c.category);
  }
}

TEST(PokerHands, OrderOfHands) {
  using Hand = std::array<int, 5>;
  const Hand wheelSuited = {Card(kA, kHearts), Card(k2, kHearts), Card(k3, kHearts),
                            Card(k4, kHearts), Card(k5, kHearts)};
  // Holds no ace, yet must beat the suited wheel: comparing the highest card by rank alone would
  // put these two the wrong way round.
  const Hand sixSuited = {Card(k2, kClubs), Card(k3, kClubs), Card(k4, kClubs), Card(k5, kClubs),
                          Card(k6, kClubs)};
  const Hand fullHouse = {Card(k2, kClubs), Card(k2, kDiamonds), Card(k2, kHearts),
                          Card(k3, kSpades), Card(k3, kClubs)};
  // The nine in place of the ten keeps this from being a straight flush.
  const Hand flush = {Card(kA, kDiamonds), Card(kK, kDiamonds), Card(kQ, kDiamonds),
                      Card(kJ, kDiamonds), Card(k9, kDiamonds)};
  // The single club keeps this a plain straight; the wheel below breaks its suit in the same way.
  const Hand straight = {Card(kA, kDiamonds), Card(kK, kClubs), Card(kQ, kDiamonds),
                         Card(kJ, kDiamonds), Card(kT, kDiamonds)};
  const Hand straightOther = {Card(kA, kSpades), Card(kK, kHearts), Card(kQ, kHearts),
                              Card(kJ, kSpades), Card(kT, kClubs)};
  const Hand wheel = {Card(kA, kDiamonds), Card(k2, kClubs), Card(k3, kDiamonds),
                      Card(k4, kDiamonds), Card(k5, kDiamonds)};
  // Two pair: the higher pair, then the lower, then the kicker.
  const Hand kingsThrees = {Card(kK, kClubs), Card(kK, kDiamonds), Card(k3, kHearts),
                            Card(k3, kSpades), Card(k2, kClubs)};
  // The ace kicker and the higher second pair must not lift this above kings and threes, so the
  // case fails if anything is compared before the top pair.
  const Hand queensJacks = {Card(kQ, kClubs), Card(kQ, kDiamonds), Card(kJ, kHearts),
                            Card(kJ, kSpades), Card(kA, kClubs)};
  // Shares the kings and the rank of the kicker with kingsThrees, which leaves only the lower pair
  // to decide.
  const Hand kingsFours = {Card(kK, kHearts), Card(kK, kSpades), Card(k4, kHearts),
                           Card(k4, kSpades), Card(k2, kDiamonds)};
  const Hand kingsFoursAce = {Card(kK, kHearts), Card(kK, kSpades), Card(k4, kHearts),
                              Card(k4, kSpades), Card(kA, kDiamonds)};
  const Hand kingsFoursAceOther = {Card(kK, kClubs), Card(kK, kDiamonds), Card(k4, kClubs),
                                   Card(k4, kDiamonds), Card(kA, kSpades)};
  struct Case {
    const char* name;
    Hand stronger, weaker;
  };
  const Case cases[] = {
      {"2-6 suited over the suited wheel", sixSuited, wheelSuited},
      {"suited wheel over any four of a kind",
       wheelSuited,
       {Card(kA, kClubs), Card(kA, kDiamonds), Card(kA, kHearts), Card(kA, kSpades),
        Card(kK, kClubs)}},
      {"full house over flush", fullHouse, flush},
      {"flush over straight", flush, straight},
      {"any straight over the wheel", straight, wheel},
      {"wheel over three aces",
       wheel,
       {Card(kA, kClubs), Card(kA, kDiamonds), Card(kA, kHearts), Card(kK, kSpades),
        Card(kQ, kClubs)}},
      {"higher pair first", kingsThrees, queensJacks},
      {"then the lower pair", kingsFours, kingsThrees},
      {"then the kicker", kingsFoursAce, kingsFours},
  };
  for (const Case& c : cases)
    EXPECT_GT(Eval(c.stronger), Eval(c.weaker)) << c.name;
  // Suits never break a tie: the same ranks from other suits must give the identical value, not
  // merely the same category.
  EXPECT_EQ(Eval(straight), Eval(straightOther));
  EXPECT_EQ(Eval(kingsFoursAce), Eval(kingsFoursAceOther));
}

TEST(PokerHands, EveryFiveCardHand) {
  // The counts add up to 2,598,960, the number of ways to choose five cards from 52. Straight
  // flushes are counted only in category 8, so straights are 10 * (1024 - 4) = 10,200.
  const int64_t wantCount[9] = {1302540, 1098240, 123552, 54912, 10200, 5108, 3744, 624, 40};
  // Different values per category, with suits ignored. High card has C(13,5) - 10 = 1277, because
  // ten rank sets are straights; one pair has 13 * C(12,3) = 2860. A value that merges two unequal
  // hands, or splits two equal ones, changes these sizes even when the counts above still hold.
  const size_t wantDistinct[9] = {1277, 2860, 858, 858, 10, 1277, 156, 156, 10};
  int64_t count[9] = {};
  std::set<int> distinct[9];
  int highest = -1;
  int64_t mismatches = 0;
  for (int a = 0; a < 52; ++a)
    for (int b = a + 1; b < 52; ++b)
      for (int c = b + 1; c < 52; ++c)
        for (int d = c + 1; d < 52; ++d)
          for (int e = d + 1; e < 52; ++e) {
            const int v = eval5(a, b, c, d, e);
            const int cat = handCategory(v);
            // These two stop the test before a bad value can index past the nine-element arrays.
            ASSERT_GE(v, 0);
            ASSERT_LT(cat, 9) << v;
            ++count[cat];
            distinct[cat].insert(v);
            highest = std::max(highest, v);
            const std::array<int, 5> hand = {a, b, c, d, e};
            // Mismatches are counted and checked once after the loops, so a broken handValue gives
            // one failure instead of millions.
            mismatches += handValue(hand) != v;
          }
  size_t total = 0;
  for (int cat = 0; cat < 9; ++cat) {
    EXPECT_EQ(count[cat], wantCount[cat]) << "category " << cat;
    EXPECT_EQ(distinct[cat].size(), wantDistinct[cat]) << "category " << cat;
    total += distinct[cat].size();
  }
  EXPECT_EQ(total, 7462u);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(highest, Fields(8, {12, 0, 0, 0, 0})) << "the royal flush is the highest of all";
}

// Seven cards chosen by nested loops: the five cards' work is done once per outer choice.
TEST(PokerHands, EverySevenCardHand) {
  // These add up to 133,784,560, the number of ways to choose seven cards from 52.
  const int64_t wantCount[9] = {23294460, 58627800, 31433400, 6461620, 6180020,
                                4047644,  3473184,  224848,   41584};
  int64_t count[9] = {};
  // One flag for each possible value: the top category is 8, so every packed value lies below 9 <<
  // 20, which fits under 1 << 24. A flag table avoids a set insertion for each of the many hands.
  std::vector<bool> seen(size_t{1} << 24);
  std::array<int, 7> h{};
  for (h[0] = 0; h[0] < 52; ++h[0])
    for (h[1] = h[0] + 1; h[1] < 52; ++h[1])
      for (h[2] = h[1] + 1; h[2] < 52; ++h[2])
        for (h[3] = h[2] + 1; h[3] < 52; ++h[3])
          for (h[4] = h[3] + 1; h[4] < 52; ++h[4])
            for (h[5] = h[4] + 1; h[5] < 52; ++h[5])
              for (h[6] = h[5] + 1; h[6] < 52; ++h[6]) {
                const int v = handValue(h);
                ++count[v >> 20];
                seen[static_cast<size_t>(v)] = true;
              }
  for (int cat = 0; cat < 9; ++cat)
    EXPECT_EQ(count[cat], wantCount[cat]) << "category " << cat;
  // Fewer than the 7462 values of five cards, because some hands can never be the best of seven.
  // Seven cards without a pair span seven ranks, so 7-5-4-3-2 always gives way to something
  // better.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 4824);
}

TEST(PokerHands, SixAndSevenCardsMatchEveryFive) {
  int64_t mismatches = 0;
  for (int64_t seed = 0; seed < 1000; ++seed) {
    JavaRand rng = NewJavaRand(seed);
    for (int hand = 0; hand < 300; ++hand) {
      const std::vector<int> deck = shuffled(rng, 52);
      // Even hands take six cards and odd hands seven, so both sizes are tried under each seed,
      // against 6 and 21 fives.
      const std::vector<int> cards(deck.begin(), deck.begin() + 6 + hand % 2);
      const int want = BestOfEveryFive(cards);
      if (handValue(cards) != want || handBest(cards) != want) {
        ++mismatches;
        ADD_FAILURE() << "seed " << seed << " hand " << hand;
      }
      // Stops at the sixth mismatch so that a broken evaluator does not flood the log.
      if (mismatches > 5) return;
    }
  }
}

TEST(PokerHands, HandBestWritesTheFirstBestFive) {
  // The pocket adds nothing to the board's broadway straight: the board's five in list order.
  const std::vector<int> seven = {Card(k2, kClubs),  Card(k7, kDiamonds), Card(kA, kSpades),
                                  Card(kK, kHearts), Card(kQ, kClubs),    Card(kJ, kDiamonds),
                                  Card(kT, kHearts)};
  std::array<int, 5> best{};
  EXPECT_EQ(handBest(seven, best), Fields(4, {12, 0, 0, 0, 0}));
  EXPECT_EQ(best, (std::array<int, 5>{Card(kA, kSpades), Card(kK, kHearts), Card(kQ, kClubs),
                                      Card(kJ, kDiamonds), Card(kT, kHearts)}));
  // Two fives reach nines and eights with a seven: the walk's first is kept.
  const std::vector<int> board = {Card(k9, kClubs),  Card(k9, kDiamonds), Card(k8, kHearts),
                                  Card(k8, kSpades), Card(k7, kClubs),    Card(k2, kDiamonds),
                                  Card(k7, kHearts)};
  // The kicker can be the seven of clubs or the seven of hearts at equal value. The club comes
  // earlier in the list, so a later five must replace the kept one only when it is strictly
  // higher.
  EXPECT_EQ(handBest(board, best), BestOfEveryFive(board));
  EXPECT_EQ(best, (std::array<int, 5>{Card(k9, kClubs), Card(k9, kDiamonds), Card(k8, kHearts),
                                      Card(k8, kSpades), Card(k7, kClubs)}));
  // Eight cards take the walk.
  std::vector<int> eight = seven;
  // The extra nine leaves the ace-high straight on top. handBest still answers for eight cards,
  // while handValue returns -1.
  eight.push_back(Card(k9, kHearts));
  EXPECT_EQ(handBest(eight, best), Fields(4, {12, 0, 0, 0, 0}));
  EXPECT_EQ(handValue(eight), -1);

  // -7 is no card number, so any write to the array by the failing call would show.
  std::array<int, 5> untouched = {-7, -7, -7, -7, -7};
  const std::vector<int> four = {Card(kA, kClubs), Card(kA, kDiamonds), Card(kA, kHearts),
                                 Card(kA, kSpades)};
  EXPECT_EQ(handBest(four, untouched), -1);
  EXPECT_EQ(handValue(four), -1);
  EXPECT_EQ(untouched, (std::array<int, 5>{-7, -7, -7, -7, -7}));
}

TEST(PokerHands, NothingAllocates) {
  // Four fives, two nines and an ace: each call below sees four of a kind, so each adds a positive
  // value to sink.
  const std::array<int, 7> seven = {3, 16, 29, 42, 7, 20, 51};
  std::array<int, 5> best{};
  int sink = 0;
  // Taken after the arrays exist and before the first call, so the difference covers the
  // evaluators alone.
  const long before = palimbrosa::testing::AllocationCount();
  sink += eval5(seven[0], seven[1], seven[2], seven[3], seven[4]);
  sink += handValue(seven);
  sink += handBest(seven);
  sink += handBest(seven, best);
  // first(6) is a view of the same array, so passing six cards copies nothing.
  sink += handBest(std::span<const int>(seven).first(6), best);
  EXPECT_EQ(palimbrosa::testing::AllocationCount() - before, 0);
  EXPECT_GT(sink, 0);
}

}  // namespace poker_hands_test
}  // namespace palimbrosa::games
