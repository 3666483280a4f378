/*
 * Checks the rules for rummy melds against tables of cards written as text. They cover a card's
 * place in a run and its points, which cards form a set or a run, which card may join a meld, and
 * the order a meld is kept in. The expected melds are compared as lists, so a right set of cards
 * in the wrong order fails too.
 */
#include "games/rummy_melds.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "rummy_test_cards.h"

namespace palimbrosa::games {
namespace rummy_melds_test {

using testing::Card;
using testing::Cards;

TEST(RummyMelds, TheAceIsLow) {
  struct Case {
    std::string_view card;
    int runValue, points;
  };
  // Points are the run value plus one, capped at 10: the nine has 8 and counts 9, while the jack
  // has 10 and still counts 10.
  const Case cases[] = {{"Ah", 0, 1},   {"2h", 1, 2},   {"9c", 8, 9},  {"Td", 9, 10},
                        {"Js", 10, 10}, {"Qs", 11, 10}, {"Kc", 12, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(runValue(Card(c.card)), c.runValue) << c.card;
    EXPECT_EQ(cardPoints(Card(c.card)), c.points) << c.card;
  }
}

TEST(RummyMelds, MeldKind) {
  struct Case {
    std::string_view cards;
    bool ok, run;
  };
  // A run may be given in any order and may reach 13 cards; a set holds three or four different
  // cards of one rank.
  const Case cases[] = {
      {"Ah 2h 3h", true, true},
      {"Qh Kh Ah", false, false},  // the ace does not follow the king
      {"Kh Ah 2h", false, false},
      {"3h 5h 4h", true, true},
      {"3h 4h 5d", false, false},
      {"7c 7d 7h 7s", true, false},
      {"7c 7d 7h", true, false},
      {"7c 7d 7c", false, false},  // one card twice
      {"7h 7h 7h", false, false},
      {"7c 7d 7h 7s 7c", false, false},
      {"7c 7d", false, false},
      {"", false, false},
      {"9h Kh Jh 2h Ah 3h 8h Th 7h 4h Qh 6h 5h", true, true},  // the whole suit
      {"2s 3s 4s 5s 5s", false, false},
  };
  for (const Case& c : cases) {
    const MeldKind kind = meldKind(Cards(c.cards));
    EXPECT_EQ(kind.ok, c.ok) << c.cards;
    // The kind is compared only for a valid meld; for the others the table's run value means
    // nothing.
    if (c.ok) {
      EXPECT_EQ(kind.run, c.run) << c.cards;
    }
  }
}

TEST(RummyMelds, FitsMeldAndLaysInOrder) {
  struct Case {
    std::string_view meld;
    bool run;
    std::string_view card;
    bool fits;
    std::string_view after;  // the meld once the card is laid and sorted
  };
  // A run grows only at its ends, so 5-6-7 takes the 4 or the 8 of its suit, and a set takes only
  // the suit it lacks.
  const Case cases[] = {
      {"5h 6h 7h", true, "4h", true, "4h 5h 6h 7h"},
      {"5h 6h 7h", true, "8h", true, "5h 6h 7h 8h"},
      {"2h 3h 4h", true, "Ah", true, "Ah 2h 3h 4h"},
      {"Jh Qh Kh", true, "Ah", false, ""},  // nothing above a king
      {"Jh Qh Kh", true, "Th", true, "Th Jh Qh Kh"},
      {"5h 6h 7h", true, "6h", false, ""},  // already in the meld
      {"5h 6h 7h", true, "9h", false, ""},
      {"5h 6h 7h", true, "4d", false, ""},
      {"7c 7d 7h 7s", false, "7s", false, ""},
      {"7c 7d 7h 7s", false, "8s", false, ""},
      {"7c 7h 7s", false, "7d", true, "7c 7d 7h 7s"},
      {"7c 7h 7s", false, "7h", false, ""},
      {"7c 7h 7s", false, "8d", false, ""},
  };
  for (const Case& c : cases) {
    RummyMeld meld{c.run, Cards(c.meld), 1};
    EXPECT_EQ(fitsMeld(meld, Card(c.card)), c.fits) << c.card << " on " << c.meld;
    if (!c.fits) continue;
    // The card is added at the end, so sortMeld has to move it: the 4h laid on 5h 6h 7h must come
    // to the front.
    meld.Cards.push_back(Card(c.card));
    sortMeld(meld);
    EXPECT_EQ(meld.Cards, Cards(c.after)) << c.card << " on " << c.meld;
    EXPECT_EQ(meld.Owner, 1);
  }
}

TEST(RummyMelds, SortMeld) {
  struct Case {
    std::string_view given;
    bool run;
    std::string_view sorted;
  };
  // Runs are sorted by run value, which puts the ace first, and sets by suit in the order clubs,
  // diamonds, hearts, spades.
  const Case cases[] = {
      {"Js 9s Ts", true, "9s Ts Js"},        {"3h Ah 2h", true, "Ah 2h 3h"},
      {"Kd Qd Jd", true, "Jd Qd Kd"},        {"7s 7c 7h", false, "7c 7h 7s"},
      {"As Ac Ad Ah", false, "Ac Ad Ah As"},
  };
  for (const Case& c : cases) {
    RummyMeld meld{c.run, Cards(c.given), 0};
    sortMeld(meld);
    EXPECT_EQ(meld.Cards, Cards(c.sorted)) << c.given;
  }
}

}  // namespace rummy_melds_test
}  // namespace palimbrosa::games
