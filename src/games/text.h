// The guard every text a game message brings passes through, and the readers of a received
// view's player lists. Limits count UTF-16 units, as the phones count them: 16 for table ids,
// 24 for names, 40 for score event ids, 64 for player ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::games {

inline constexpr int kTableIdUnits = 16;
inline constexpr int kNameUnits = 24;
inline constexpr int kScoreEventUnits = 40;
inline constexpr int kPlayerIdUnits = 64;

// s with every control unit (below U+0020, U+007F) and every bidirectional embedding, override
// and isolate (U+202A..U+202E, U+2066..U+2069) dropped, cut to its first n units, without a high
// surrogate left at the cut. A bad UTF-8 byte reads as one U+FFFD. Blanks at either end stay.
std::string clean(std::string_view s, int n);

// UTF-16 units as UTF-8: a high surrogate directly followed by a low one is their character,
// any other surrogate U+FFFD.
std::string fromUnits(std::u16string_view units);

// The seat ids of a view's "p" list: its first 6 entries as texts (an unusable entry as ""),
// each cleaned to a player id. None when the list is absent.
std::vector<std::string> viewIDs(const wire::List* list);
// The n seat names of a view's "pn" list, each cleaned to a name; "?" for a missing or unusable
// entry, and for every seat when the list is absent.
std::vector<std::string> viewNames(const wire::List* list, int n);

// A seat or player id of a bot: two characters or more, the first "~".
inline bool IsBotId(std::string_view id) {
  return id.size() >= 2 && id.front() == '~';
}

}  // namespace palimbrosa::games
