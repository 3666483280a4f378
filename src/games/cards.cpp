/*
 * Deals shuffled card orders and reads card lists out of wire values, where a card is a whole
 * number from 0 to below kDeckSize.
 */
#include "games/cards.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "jrt/numbers.h"

namespace palimbrosa::games {
namespace {

// The card a list entry names, or -1. Texts and booleans do not count even when they read as
// numbers elsewhere: a card list is numbers only.
int cardOfEntry(const wire::Value& v) {
  double d = 0;
  switch (v.kind()) {
    case wire::Value::Kind::Int:
      return v.asInt() >= 0 && v.asInt() < kDeckSize ? static_cast<int>(v.asInt()) : -1;
    case wire::Value::Kind::Uint:
      return v.asUint() < kDeckSize ? static_cast<int>(v.asUint()) : -1;
    case wire::Value::Kind::Double:
      d = v.asDouble();
      break;
    case wire::Value::Kind::Float:
      d = v.asFloat();
      break;
    case wire::Value::Kind::NumberText: {
      const auto parsed = jrt::ParseDouble(v.text());
      if (!parsed) return -1;
      d = *parsed;
      break;
    }
    default:
      return -1;
  }
  // NaN fails both comparisons.
  if (!(d >= 0 && d < kDeckSize) || d != std::floor(d)) return -1;
  // Whole by now, so the cast loses nothing: 12.0 is card 12, while 12.5 was refused.
  return static_cast<int>(d);
}

}  // namespace

// Swaps from the top down, with j from 0 to i, so a card may stay in place. It makes n - 1 draws,
// and changing their order would change the deal for a given seed. Zero or negative n gives an
// empty order.
std::vector<int> shuffled(Rand& rng, int n) {
  std::vector<int> order(static_cast<size_t>(std::max(n, 0)));
  std::iota(order.begin(), order.end(), 0);
  for (int i = n - 1; i >= 1; --i) {
    const int j = rng.NextIntN(i + 1);
    std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
  }
  return order;
}

// All or nothing: a null list, one longer than max or a single bad entry gives none. Duplicates
// are kept, and an empty list gives an empty result.
std::optional<std::vector<int>> cardsFromJSON(const wire::List* list, int max) {
  if (list == nullptr || list->size() > static_cast<size_t>(std::max(max, 0))) return std::nullopt;
  std::vector<int> cards;
  cards.reserve(list->size());
  for (const wire::Value& v : *list) {
    const int card = cardOfEntry(v);
    if (card < 0) return std::nullopt;
    cards.push_back(card);
  }
  return cards;
}

}  // namespace palimbrosa::games
