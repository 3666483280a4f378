#include "games/poker_hands.h"

#include <array>
#include <bit>
#include <cstdint>

#include "games/cards.h"

namespace palimbrosa::games {
namespace {

constexpr int kAceRank = 12;
constexpr int kFiveHighTop = 3;
constexpr unsigned kWheelRanks = (1u << kAceRank) | 0xFu;

constexpr int HandFields(int category, int f0, int f1 = 0, int f2 = 0, int f3 = 0, int f4 = 0) {
  return (category << kHandCategoryShift) | (f0 << 16) | (f1 << 12) | (f2 << 8) | (f3 << 4) | f4;
}

// The top of the highest straight within a 13-bit rank mask, -1 when there is none.
constexpr std::array<int8_t, 1 << 13> kStraightTop = [] {
  std::array<int8_t, 1 << 13> tops{};
  for (unsigned mask = 0; mask < tops.size(); ++mask) {
    int8_t top = -1;
    for (int t = kAceRank; t >= 4 && top < 0; --t) {
      const unsigned run = 0x1Fu << (t - 4);
      if ((mask & run) == run) top = static_cast<int8_t>(t);
    }
    if (top < 0 && (mask & kWheelRanks) == kWheelRanks) top = kFiveHighTop;
    tops[mask] = top;
  }
  return tops;
}();

int HighestRank(unsigned mask) {
  return std::bit_width(mask) - 1;
}

// The n highest ranks of mask as fields, highest first, packed from bits 16..19 down; a rank
// taken is cleared from mask.
int TopRankFields(unsigned mask, int n, int firstShift) {
  int fields = 0;
  for (int shift = firstShift; n > 0 && mask != 0; --n, shift -= 4) {
    const int r = HighestRank(mask);
    fields |= r << shift;
    mask &= ~(1u << r);
  }
  return fields;
}

}  // namespace

int eval5(int c0, int c1, int c2, int c3, int c4) {
  const int cards[5] = {c0, c1, c2, c3, c4};
  int counts[13] = {};
  bool flush = true;
  for (int c : cards) {
    ++counts[rankOf(c)];
    flush = flush && suitOf(c) == suitOf(c0);
  }
  int order[5] = {};
  int k = 0;
  for (int count = 4; count >= 1; --count) {
    for (int r = kAceRank; r >= 0; --r) {
      if (counts[r] == count) order[k++] = r;
    }
  }
  int top = -1;
  if (k == 5 && order[0] - order[4] == 4) top = order[0];
  if (k == 5 && order[0] == kAceRank && order[1] == 3 && order[2] == 2 && order[3] == 1 &&
      order[4] == 0) {
    top = kFiveHighTop;
  }
  const bool straight = top >= 0;
  const int firstCount = counts[order[0]];
  int category = 0;
  if (straight && flush) return HandFields(8, top);
  if (firstCount == 4) {
    category = 7;
  } else if (firstCount == 3 && k == 2) {
    category = 6;
  } else if (flush) {
    category = 5;
  } else if (straight) {
    return HandFields(4, top);
  } else if (firstCount == 3) {
    category = 3;
  } else if (firstCount == 2 && k == 3) {
    category = 2;
  } else if (firstCount == 2) {
    category = 1;
  }
  int value = category << kHandCategoryShift;
  for (int f = 0; f < k; ++f)
    value |= order[f] << (16 - 4 * f);
  return value;
}

int handValue(std::span<const int> cards) {
  if (cards.size() < 5 || cards.size() > 7) return -1;
  unsigned suits[4] = {};
  // Ranks held at least once, twice, three and four times.
  unsigned any = 0, twice = 0, thrice = 0, four = 0;
  for (int c : cards) {
    const unsigned bit = 1u << rankOf(c);
    suits[suitOf(c)] |= bit;
    four |= thrice & bit;
    thrice |= twice & bit;
    twice |= any & bit;
    any |= bit;
  }
  // With seven cards at most one suit can hold five, and then no rank is held four times and
  // no full house is possible, so the flush is decided before the counts are looked at.
  unsigned flush = 0;
  for (unsigned s : suits) {
    if (std::popcount(s) >= 5) flush = s;
  }
  if (flush != 0) {
    const int top = kStraightTop[flush];
    if (top >= 0) return HandFields(8, top);
    return (5 << kHandCategoryShift) | TopRankFields(flush, 5, 16);
  }
  if (four != 0) {
    const int q = HighestRank(four);
    return HandFields(7, q, HighestRank(any & ~(1u << q)));
  }
  if (thrice != 0) {
    const int t = HighestRank(thrice);
    const unsigned pairs = twice & ~(1u << t);
    if (pairs != 0) return HandFields(6, t, HighestRank(pairs));
  }
  if (const int top = kStraightTop[any]; top >= 0) return HandFields(4, top);
  if (thrice != 0) {
    const int t = HighestRank(thrice);
    return HandFields(3, t) | TopRankFields(any & ~(1u << t), 2, 12);
  }
  if (std::popcount(twice) >= 2) {
    const int high = HighestRank(twice);
    const int low = HighestRank(twice & ~(1u << high));
    return HandFields(2, high, low, HighestRank(any & ~(1u << high) & ~(1u << low)));
  }
  if (twice != 0) {
    const int p = HighestRank(twice);
    return HandFields(1, p) | TopRankFields(any & ~(1u << p), 3, 12);
  }
  return TopRankFields(any, 5, 16);
}

int handBest(std::span<const int> cards, std::span<int> best) {
  const size_t n = cards.size();
  if (n < 5) return -1;
  // Up to seven cards the value is known before the walk, which then stops at its first five.
  const int known = n <= 7 ? handValue(cards) : -1;
  if (known >= 0 && best.size() < 5) return known;
  int bestValue = -1;
  for (size_t p1 = 0; p1 < n; ++p1) {
    for (size_t p2 = p1 + 1; p2 < n; ++p2) {
      for (size_t p3 = p2 + 1; p3 < n; ++p3) {
        for (size_t p4 = p3 + 1; p4 < n; ++p4) {
          for (size_t p5 = p4 + 1; p5 < n; ++p5) {
            const int v = eval5(cards[p1], cards[p2], cards[p3], cards[p4], cards[p5]);
            if (v <= bestValue) continue;
            bestValue = v;
            if (best.size() >= 5) {
              best[0] = cards[p1];
              best[1] = cards[p2];
              best[2] = cards[p3];
              best[3] = cards[p4];
              best[4] = cards[p5];
            }
            if (v == known) return v;
          }
        }
      }
    }
  }
  return bestValue;
}

}  // namespace palimbrosa::games
