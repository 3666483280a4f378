// Cards by name for the rummy tests: "4h" is the four of hearts, "Tc" the ten of clubs, "As" the
// ace of spades (ranks 23456789TJQKA, suits c d h s).
#pragma once

#include <stdexcept>
#include <string_view>
#include <vector>

namespace palimbrosa::games::testing {

inline int Card(std::string_view name) {
  const size_t rank = std::string_view("23456789TJQKA").find(name.at(0));
  const size_t suit = std::string_view("cdhs").find(name.at(1));
  if (name.size() != 2 || rank == std::string_view::npos || suit == std::string_view::npos)
    throw std::invalid_argument("no such card");
  return static_cast<int>(suit * 13 + rank);
}

// The cards of a text such as "Ah 2h 3h".
inline std::vector<int> Cards(std::string_view names) {
  std::vector<int> cards;
  for (size_t i = 0; i < names.size();) {
    const size_t blank = std::min(names.find(' ', i), names.size());
    cards.push_back(Card(names.substr(i, blank - i)));
    i = blank + 1;
  }
  return cards;
}

}  // namespace palimbrosa::games::testing
