// The legal moves by the plain method: make every pseudo-legal move in full and keep it when the
// mover's king, searched for anew, is not attacked. The fast filter must give exactly this list.
#pragma once

#include <cstdint>

#include "games/chess_position.h"

namespace palimbrosa::games::testing {

inline void PlainLegal(const Pos& p, MoveList& out) {
  out.clear();
  p.pseudo(out);
  out.keepIf([&](int m) {
    const Pos after = p.Make(m);
    return !after.attacked(after.kingSq(p.Side), after.Side);
  });
}

// Leaf count of the move tree, the last ply counted by the size of the legal list; one list per
// ply, so that after the first node nothing is allocated.
template <typename LegalFn>
int64_t Perft(const Pos& p, int depth, MoveList* lists, LegalFn legal) {
  MoveList& moves = lists[0];
  legal(p, moves);
  if (depth == 1) return moves.size();
  int64_t n = 0;
  for (int m : moves)
    n += Perft(p.Make(m), depth - 1, lists + 1, legal);
  return n;
}

}  // namespace palimbrosa::games::testing
