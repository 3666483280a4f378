// The deck shared by the card games: cards 0..51, suit c / 13 (clubs, diamonds, hearts, spades)
// and rank index c % 13 (2 up to the ace at 12); the shuffle every card and tile game draws its
// order from; and the reader of a received list of cards.
#pragma once

#include <optional>
#include <vector>

#include "games/rand.h"
#include "wire/value.h"

namespace palimbrosa::games {

inline constexpr int kDeckSize = 52;

inline constexpr int suitOf(int card) {
  return card / 13;
}
inline constexpr int rankOf(int card) {
  return card % 13;
}

// 0..n-1 in an order drawn from rng: for i from n-1 down to 1, swap entry i with entry
// NextIntN(i + 1). The phones shuffle the same way, so a seeded source deals alike everywhere;
// n - 1 numbers are drawn, none for n of 0 or 1.
std::vector<int> shuffled(Rand& rng, int n);

// The card numbers of a received list, in its order: every entry a number of any kind the codec
// keeps (integer, floating, a number kept as its digits) whose value is a whole 0..51. None when
// the list is absent, longer than max, or holds anything else. Repeats are the caller's to check.
std::optional<std::vector<int>> cardsFromJSON(const wire::List* list, int max);

}  // namespace palimbrosa::games
