// The double-six set: 28 tiles with ids 0..27, running through the low pip a = 0..6 and, inside
// it, the high pip b = a..6 (0 is 0-0, 6 is 0-6, 7 is 1-1, 27 is 6-6). The rule book, the
// dominoes bots and the pages all number tiles this way.
#pragma once

#include <array>

namespace palimbrosa::games {

inline constexpr int kTileCount = 28;
inline constexpr int kHandTiles = 7;

namespace detail {

// The low (which = 0) or high (which = 1) pip of every id, in id order.
constexpr std::array<int, kTileCount> tilePips(int which) {
  std::array<int, kTileCount> pips{};
  int id = 0;
  for (int a = 0; a <= 6; a++) {
    for (int b = a; b <= 6; b++)
      pips[id++] = which == 0 ? a : b;
  }
  return pips;
}

}  // namespace detail

inline constexpr std::array<int, kTileCount> tileLow = detail::tilePips(0);
inline constexpr std::array<int, kTileCount> tileHigh = detail::tilePips(1);

// A tile's pips: low + high.
inline constexpr int pips(int tile) {
  return tileLow[tile] + tileHigh[tile];
}

inline constexpr bool isDouble(int tile) {
  return tileLow[tile] == tileHigh[tile];
}

}  // namespace palimbrosa::games
