// Poker hand values. A value is category × 2^20 plus five 4-bit rank fields (bits 16..19 first,
// bits 0..3 last); a larger value is a stronger hand and equal values tie exactly. Categories:
// 0 high card, 1 pair, 2 two pair, 3 three of a kind, 4 straight, 5 flush, 6 full house,
// 7 four of a kind, 8 straight flush (10 to ace of one suit is simply the highest of these).
// The ace is high except in the five-high straight, whose top is the five (rank index 3), and a
// straight never wraps past the ace. Nothing here allocates: the bots evaluate in their
// simulations by the thousand.
#pragma once

#include <span>

namespace palimbrosa::games {

inline constexpr int kHandCategoryShift = 20;

inline constexpr int handCategory(int value) {
  return value >> kHandCategoryShift;
}

// The value of five distinct cards. The ranks are grouped by count (fours, threes, pairs,
// singles, each high to low) and the fields read that order, except the straights, which carry
// only their top.
int eval5(int c0, int c1, int c2, int c3, int c4);

// The highest eval5 of any five of 5 to 7 distinct cards, read from the cards' rank masks
// instead of trying each five; -1 for any other count.
int handValue(std::span<const int> cards);

// The highest eval5 of any five of cards, -1 for fewer than five (nothing written then). When
// best has room for five, the first five reaching that value are written into it in list order,
// walking positions p1 < ... < p5 with p5 the fastest: the choice the other devices show.
int handBest(std::span<const int> cards, std::span<int> best = {});

}  // namespace palimbrosa::games
