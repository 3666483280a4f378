// Rummy's melds: sets of one rank and runs of one suit, with the ace low (ace, 2, 3 is a run;
// queen, king, ace is not). The rule book and the rummy bots judge melds with these alone; they
// touch nothing but their arguments, so a bot may call them on its own copies on any thread.
#pragma once

#include <vector>

#include "games/cards.h"

namespace palimbrosa::games {

// A card's place in a run: ace 0, 2 → 1, …, 10 → 9, jack 10, queen 11, king 12.
inline constexpr int runValue(int card) {
  return (rankOf(card) + 1) % 13;
}

// What a card left in hand costs: ace 1, 2 to 10 their face value, jack, queen and king 10.
inline constexpr int cardPoints(int card) {
  const int value = runValue(card) + 1;
  return value > 10 ? 10 : value;
}

// A meld on the table.
struct RummyMeld {
  bool Run = false;        // a run of one suit; else a set of one rank
  std::vector<int> Cards;  // in sortMeld's order: a run from its lowest card to its highest
  int Owner = -1;          // the seat that put it down; a lay-off never changes it

  friend bool operator==(const RummyMeld&, const RummyMeld&) = default;
};

struct MeldKind {
  bool run = false;  // a run; else a set
  bool ok = false;   // the cards are a meld at all
};

// Whether the cards are a meld, and which kind: 3 or 4 distinct cards of the first card's rank
// are a set; otherwise 3 or more cards of the first card's suit whose run values, in order, climb
// by one are a run.
MeldKind meldKind(const std::vector<int>& cards);

// Whether the card may be laid off on the meld: not already in it; on a set of fewer than 4, of
// its rank; on a run, of its suit and one below its first card or one above its last.
bool fitsMeld(const RummyMeld& meld, int card);

// Puts the meld's cards in order, keeping equal ones as they stand: a run by run value, a set by
// card number (clubs, diamonds, hearts, spades).
void sortMeld(RummyMeld& meld);

}  // namespace palimbrosa::games
