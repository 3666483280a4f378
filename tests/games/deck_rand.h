// Sources that make shuffled(rng, n) deal a chosen deck: the wanted cards first, in order, then
// every other card from 0 up. The answers are those the backward swap walk needs to bring each
// wanted card to its place; answers for later draws (a button, say) follow them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "scripted_rand.h"

namespace palimbrosa::games::testing {

// The n cards in the order the top cards ask for.
inline std::vector<int> DeckWith(const std::vector<int>& top, int n = 52) {
  std::vector<int> deck = top;
  for (int c = 0; c < n; ++c) {
    if (std::find(top.begin(), top.end(), c) == top.end()) deck.push_back(c);
  }
  if (static_cast<int>(deck.size()) != n)
    throw std::invalid_argument("DeckWith: a card twice or outside 0..n-1");
  return deck;
}

// The NextIntN answers that make shuffled give deck: at step i, where the card wanted at i lies
// in the list as it stands.
inline std::vector<int32_t> DeckAnswers(const std::vector<int>& deck) {
  std::vector<int> list(deck.size());
  std::iota(list.begin(), list.end(), 0);
  std::vector<int32_t> answers;
  for (size_t i = deck.size(); i-- > 1;) {
    const auto at =
        std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1, deck[i]);
    const auto j = static_cast<size_t>(at - list.begin());
    answers.push_back(static_cast<int32_t>(j));
    std::swap(list[i], list[j]);
  }
  return answers;
}

// A source dealing the top cards first, then answering then; after those the script starts over.
inline ScriptedRand DeckRand(const std::vector<int>& top, const std::vector<int32_t>& then = {},
                             int n = 52) {
  std::vector<int32_t> answers = DeckAnswers(DeckWith(top, n));
  answers.insert(answers.end(), then.begin(), then.end());
  return ScriptedRand(std::move(answers));
}

}  // namespace palimbrosa::games::testing
