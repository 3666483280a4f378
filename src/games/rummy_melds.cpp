/*
 * Judges whether cards form a set or a run, and whether one more card may join a meld already put
 * down. fitsMeld reads a run's two ends from its first and last card, so it relies on the order
 * sortMeld gives.
 */
#include "games/rummy_melds.h"

#include <algorithm>

namespace palimbrosa::games {

MeldKind meldKind(const std::vector<int>& cards) {
  if (cards.size() < 3) return {};
  const int first = cards.front();
  const auto sameRank = [&](int c) { return rankOf(c) == rankOf(first); };
  if (cards.size() <= 4 && std::all_of(cards.begin(), cards.end(), sameRank)) {
    std::vector<int> sorted = cards;
    std::sort(sorted.begin(), sorted.end());
    // A card listed twice makes no set; it drops through to the run tests, which refuse it as
    // well.
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return {false, true};
  }
  const auto sameSuit = [&](int c) { return suitOf(c) == suitOf(first); };
  if (!std::all_of(cards.begin(), cards.end(), sameSuit)) return {};
  std::vector<int> values;
  values.reserve(cards.size());
  for (int c : cards)
    values.push_back(runValue(c));
  // Queen, king, ace sorts to 0, 11, 12 here, and the gap after 0 refuses it.
  std::sort(values.begin(), values.end());
  for (size_t i = 1; i < values.size(); i++) {
    if (values[i] != values[i - 1] + 1) return {};
  }
  return {true, true};
}

bool fitsMeld(const RummyMeld& meld, int card) {
  if (meld.Cards.empty()) return false;
  if (std::find(meld.Cards.begin(), meld.Cards.end(), card) != meld.Cards.end()) return false;
  if (!meld.Run) return meld.Cards.size() < 4 && rankOf(card) == rankOf(meld.Cards.front());
  if (suitOf(card) != suitOf(meld.Cards.front())) return false;
  return runValue(card) == runValue(meld.Cards.front()) - 1 ||
         runValue(card) == runValue(meld.Cards.back()) + 1;
}

void sortMeld(RummyMeld& meld) {
  if (meld.Run) {
    std::stable_sort(meld.Cards.begin(), meld.Cards.end(),
                     [](int a, int b) { return runValue(a) < runValue(b); });
  } else {
    std::stable_sort(meld.Cards.begin(), meld.Cards.end());
  }
}

}  // namespace palimbrosa::games
