/*
 * Pins the deck that the card games deal from: how a card number splits into suit and rank, how
 * the shuffle spends its random draws, and how cards are read back from JSON. The shuffle is first
 * traced with scripted draws, since DeckRand can only set up a wanted deck while the bounds and
 * their order hold. The same shuffle is then compared line by line with Java's for seeded
 * generators. The JSON cases run through Read, which decodes the text and hands the list to
 * cardsFromJSON.
 */
#include "games/cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"
#include "deck_rand.h"
#include "scripted_rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace cards_test {

using testing::DeckRand;
using testing::ScriptedRand;

TEST(Cards, SuitAndRankOfTheDeck) {
  struct Case {
    int card, suit, rank;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{12, 0, 12}, Case{13, 1, 0}, Case{38, 2, 12}, Case{51, 3, 12}}) {
    // Suits lie in blocks of 13, so card 38 = 2 * 13 + 12 is suit 2, rank 12.
    EXPECT_EQ(suitOf(c.card), c.suit) << c.card;
    EXPECT_EQ(rankOf(c.card), c.rank) << c.card;
  }
}

TEST(Cards, ShuffleWalksBackwardDrawingOneBoundPerSwap) {
  ScriptedRand zeros({0});
  // From 0 1 2 3, each draw of 0 swaps the last open place with the first: 3 1 2 0, then 2 1 3 0,
  // then 1 2 3 0.
  EXPECT_EQ(shuffled(zeros, 4), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(zeros.bounds, (std::vector<int32_t>{4, 3, 2}));
  // Each bound minus one: 3, 2, 1 for the bounds 4, 3, 2.
  ScriptedRand last({3, 2, 1});
  EXPECT_EQ(shuffled(last, 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(last.bounds, (std::vector<int32_t>{4, 3, 2}));
  // With nothing to swap, no draw may be spent, or later draws from the same generator would
  // shift.
  for (int n : {0, 1}) {
    ScriptedRand none({0});
    EXPECT_EQ(shuffled(none, n).size(), static_cast<size_t>(n));
    EXPECT_TRUE(none.bounds.empty()) << n;
  }
}

TEST(Cards, DeckRandDealsTheWantedDeck) {
  const std::vector<std::vector<int>> tops = {
      {}, {51}, {0, 1, 2}, {12, 25, 38, 51, 11, 24, 37, 50, 10}, {5, 4, 3, 2, 1, 0}};
  for (const auto& top : tops) {
    ScriptedRand rng = DeckRand(top, {3});
    const std::vector<int> deck = shuffled(rng, 52);
    EXPECT_EQ(deck, testing::DeckWith(top));
    EXPECT_TRUE(std::equal(top.begin(), top.end(), deck.begin()));
    // A deck of 52 takes 51 draws. Reaching the 3 shows that the shuffle used up the scripted deck
    // and no more.
    EXPECT_EQ(rng.NextIntN(9), 3) << "the answer after the deck";
  }
}

// The phones shuffle with Collections.shuffle and java.util.Random: a seeded deal must come out
// card for card alike.
TEST(Cards, ShuffleIsTheJavaShuffle) {
  jrt::testing::JavaOracle oracle("java",
                                  std::string(REPO_ROOT) + "/tests/games/java/GamesOracle.java");
  const int sizes[] = {52, 28, 5, 2, 1, 0};
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  // The seed is multiplied as uint64_t because that wraps, where int64_t overflow would be
  // undefined. At i = 500 the product is 0 and the seed is 500.
  for (int64_t i = 0; i < 1000; ++i) {
    // Negative seeds and seeds past 48 bits as well as small ones.
    const auto seed =
        static_cast<int64_t>(static_cast<uint64_t>(i - 500) * 0x9E3779B97F4A7C15u + uint64_t(i));
    for (int n : sizes) {
      requests.push_back("shuffle " + std::to_string(seed) + " " + std::to_string(n));
      // A fresh generator for each size starts every deal at the seed's first draw, as each
      // request names its own seed.
      JavaRand rng = NewJavaRand(seed);
      std::string line;
      for (int card : shuffled(rng, n))
        line += (line.empty() ? "" : " ") + std::to_string(card);
      ours.push_back(line);
    }
  }
  const std::vector<std::string> java = oracle.Ask(requests);
  // The answers are matched to requests by index, so an oracle failure has to end the test before
  // java[k] is read.
  ASSERT_EQ(oracle.error(), "");
  int differences = 0;
  // Stops after five differences, so a broken shuffle does not print thousands of the 6000 deals.
  for (size_t k = 0; k < requests.size() && differences < 5; ++k) {
    if (java[k] != ours[k]) {
      ++differences;
      ADD_FAILURE() << requests[k] << "\n java: " << java[k] << "\n ours: " << ours[k];
    }
  }
}

std::optional<std::vector<int>> Read(const std::string& json, int max) {
  auto list = wire::DecodeArray(json);
  EXPECT_TRUE(list.ok()) << json;
  return cardsFromJSON(&list.value(), max);
}

TEST(Cards, CardsFromJsonTakesWholeNumbersOnly) {
  using Cards = std::optional<std::vector<int>>;
  struct Case {
    std::string json;
    int max;
    Cards want;
  };
  // One bad entry refuses the whole list: [3,52] gives nothing, not {3}. The max bounds the length
  // of the list, not the card, so 51 passes under 13, and duplicates are left in.
  const Case cases[] = {
      {"[]", 5, std::vector<int>{}},
      {"[3,52]", 5, std::nullopt},
      {"[7.0]", 5, std::vector<int>{7}},
      {"[7.5]", 5, std::nullopt},
      {"[\"7\"]", 5, std::nullopt},
      {"[1,2,3,4,5,6]", 5, std::nullopt},
      {"[1,2,3,4,5]", 5, std::vector<int>{1, 2, 3, 4, 5}},
      {"[51,0,0]", 13, std::vector<int>{51, 0, 0}},
      {"[-1]", 5, std::nullopt},
      {"[-0.0]", 5, std::vector<int>{0}},
      {"[5.1e1]", 5, std::vector<int>{51}},
      {"[1e300]", 5, std::nullopt},
      {"[true]", 5, std::nullopt},
      {"[null]", 5, std::nullopt},
      {"[[3]]", 5, std::nullopt},
      {"[{}]", 5, std::nullopt},
      {"[18446744073709551615]", 5, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.json, c.max), c.want) << c.json;
  // A null list is refused, unlike an empty one, which reads as no cards.
  EXPECT_EQ(cardsFromJSON(nullptr, 5), std::nullopt);
  // Every kind the codec holds a number in.
  const wire::List kinds = {wire::Value(int64_t{1}),  wire::Value(uint64_t{2}),
                            wire::Value(3.0),         wire::Value(4.0f),
                            wire::Value::Number("5"), wire::Value::Number("6.0")};
  EXPECT_EQ(cardsFromJSON(&kinds, 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  const wire::List fractions = {wire::Value::Number("6.5")};
  EXPECT_EQ(cardsFromJSON(&fractions, 6), std::nullopt);
}

}  // namespace cards_test
}  // namespace palimbrosa::games
