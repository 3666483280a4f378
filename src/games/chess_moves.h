// The chess move word and the list moves are generated into. A move is one integer: from and to
// squares, the promotion piece and four flags. Lists keep their first moves inline, so the
// engine's inner loop and a perft that keeps one list per ply never touch the heap once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace palimbrosa::games {

inline constexpr int kMoveSquareMask = 63;
inline constexpr int kMoveToShift = 6;
inline constexpr int kMovePromoShift = 12;
inline constexpr int kMovePromoMask = 7;
inline constexpr int kMoveCapture = 1 << 16;    // also set for an en-passant capture
inline constexpr int kMoveEnPassant = 1 << 17;  // the pawn taken stands behind the to square
inline constexpr int kMoveCastle = 1 << 18;     // the king's move; its rook moves with it
inline constexpr int kMoveDouble = 1 << 19;     // a pawn's double step

inline int MoveFrom(int move) {
  return move & kMoveSquareMask;
}
inline int MoveTo(int move) {
  return (move >> kMoveToShift) & kMoveSquareMask;
}
// The promotion piece code (2 knight .. 5 queen), 0 for none.
inline int MovePromo(int move) {
  return (move >> kMovePromoShift) & kMovePromoMask;
}
inline int MakeMove(int from, int to, int flags = 0) {
  return from | (to << kMoveToShift) | flags;
}

// A growable list of move words with room for kInline moves before it moves to the heap. The
// most crowded position has 218 legal moves and a made-up FEN can offer more pseudo-legal ones,
// so the list never stops growing at a fixed size.
class MoveList {
 public:
  static constexpr int kInline = 64;

  MoveList() = default;
  MoveList(const MoveList& other) { append(other); }
  MoveList(MoveList&& other) noexcept;
  MoveList& operator=(const MoveList& other);
  MoveList& operator=(MoveList&& other) noexcept;

  void push_back(int move) {
    if (size_ == capacity_) grow();
    data_[size_++] = move;
  }
  // Empties the list and keeps its room.
  void clear() { size_ = 0; }
  // Keeps, in order, the moves that keep(move) says yes to; no room is given up.
  template <typename Keep>
  void keepIf(Keep keep) {
    int n = 0;
    for (int i = 0; i < size_; i++)
      if (keep(data_[i])) data_[n++] = data_[i];
    size_ = n;
  }
  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int operator[](int i) const { return data_[i]; }
  const int* begin() const { return data_; }
  const int* end() const { return data_ + size_; }

 private:
  void grow();
  void append(const MoveList& other);
  void take(MoveList& other);

  int inline_[kInline];
  std::unique_ptr<int[]> heap_;
  int* data_ = inline_;
  int size_ = 0;
  int capacity_ = kInline;
};

}  // namespace palimbrosa::games
