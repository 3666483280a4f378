#include "games/chess_moves.h"

#include <algorithm>

#include "games/chess_position.h"

namespace palimbrosa::games {

using chess_detail::attackedOn;
using chess_detail::kKingSteps;
using chess_detail::kKnightSteps;
using chess_detail::kLines;
using chess_detail::stepFrom;

MoveList::MoveList(MoveList&& other) noexcept {
  take(other);
}

MoveList& MoveList::operator=(const MoveList& other) {
  if (this != &other) {
    clear();
    append(other);
  }
  return *this;
}

MoveList& MoveList::operator=(MoveList&& other) noexcept {
  if (this != &other) {
    clear();
    take(other);
  }
  return *this;
}

// A list on the heap hands its room over; an inline one is copied. Either way `other` is left
// empty on its inline room.
void MoveList::take(MoveList& other) {
  if (!other.heap_) {
    append(other);
    other.clear();
    return;
  }
  heap_ = std::move(other.heap_);
  data_ = heap_.get();
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.data_ = other.inline_;
  other.capacity_ = kInline;
  other.size_ = 0;
}

void MoveList::grow() {
  const int capacity = capacity_ * 2;
  auto bigger = std::make_unique<int[]>(static_cast<size_t>(capacity));
  std::copy(data_, data_ + size_, bigger.get());
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

void MoveList::append(const MoveList& other) {
  for (int m : other)
    push_back(m);
}

namespace {

// A pawn move, as four promotions (queen first) when it reaches the last rank.
void addPawnMove(MoveList& list, int from, int to, int flags) {
  if (to < 8 || to >= 56) {
    for (int promo : {kQueen, kRook, kBishop, kKnight})
      list.push_back(MakeMove(from, to, flags | (promo << kMovePromoShift)));
  } else {
    list.push_back(MakeMove(from, to, flags));
  }
}

bool isOpponent(int piece, int side) {
  return piece != 0 && (piece >= kBlack) == (side == 0);
}

// Plays the move's piece movements on a bare board: the moving (or promoted) piece, the pawn
// taken en passant and the castling rook.
void moveOn(std::array<int8_t, 64>& b, int move, int side) {
  const int from = MoveFrom(move), to = MoveTo(move);
  const int promo = MovePromo(move);
  b[to] = static_cast<int8_t>(promo != 0 ? side * kBlack + promo : b[from]);
  b[from] = 0;
  if (move & kMoveEnPassant) b[side == 0 ? to - 8 : to + 8] = 0;
  if (move & kMoveCastle) {
    const int rookFrom = to > from ? from + 3 : from - 4;
    const int rookTo = to > from ? from + 1 : from - 1;
    b[rookTo] = b[rookFrom];
    b[rookFrom] = 0;
  }
}

}  // namespace

MoveList& Pos::pseudo(MoveList& list) const {
  const int own = Side * kBlack;
  const int other = 1 - Side;
  for (int from = 0; from < 64; from++) {
    const int piece = B[from];
    if (piece == 0 || (piece >= kBlack) != (Side == 1)) continue;
    const int kind = piece & 7;
    if (kind == kPawn) {
      const int dr = Side == 0 ? 1 : -1;
      const int rank = from / 8;
      if (rank == (Side == 0 ? 7 : 0)) continue;
      const int one = from + dr * 8;
      if (B[one] == 0) {
        addPawnMove(list, from, one, 0);
        const int two = one + dr * 8;
        if (rank == (Side == 0 ? 1 : 6) && B[two] == 0)
          list.push_back(MakeMove(from, two, kMoveDouble));
      }
      for (int df : {-1, 1}) {
        const int to = stepFrom(from, df, dr);
        if (to < 0) continue;
        if (isOpponent(B[to], Side))
          addPawnMove(list, from, to, kMoveCapture);
        else if (B[to] == 0 && to == EP)
          addPawnMove(list, from, to, kMoveCapture | kMoveEnPassant);
      }
      continue;
    }
    if (kind == kKnight || kind == kKing) {
      for (const auto& st : kind == kKnight ? kKnightSteps : kKingSteps) {
        const int to = stepFrom(from, st[0], st[1]);
        if (to < 0) continue;
        if (B[to] == 0)
          list.push_back(MakeMove(from, to));
        else if (isOpponent(B[to], Side))
          list.push_back(MakeMove(from, to, kMoveCapture));
      }
      if (kind == kKing && from == (Side == 0 ? 4 : 60)) {
        const int kingRight = Side == 0 ? kCastleWhiteKing : kCastleBlackKing;
        const int queenRight = Side == 0 ? kCastleWhiteQueen : kCastleBlackQueen;
        const int rook = own + kRook;
        if ((Castle & kingRight) && B[from + 1] == 0 && B[from + 2] == 0 && B[from + 3] == rook &&
            !attacked(from, other) && !attacked(from + 1, other) && !attacked(from + 2, other))
          list.push_back(MakeMove(from, from + 2, kMoveCastle));
        if ((Castle & queenRight) && B[from - 1] == 0 && B[from - 2] == 0 && B[from - 3] == 0 &&
            B[from - 4] == rook && !attacked(from, other) && !attacked(from - 1, other) &&
            !attacked(from - 2, other))
          list.push_back(MakeMove(from, from - 2, kMoveCastle));
      }
      continue;
    }
    const int firstLine = kind == kBishop ? 4 : 0;
    const int lastLine = kind == kRook ? 4 : 8;
    for (int line = firstLine; line < lastLine; line++) {
      for (int to = stepFrom(from, kLines[line][0], kLines[line][1]); to >= 0;
           to = stepFrom(to, kLines[line][0], kLines[line][1])) {
        if (B[to] == 0) {
          list.push_back(MakeMove(from, to));
          continue;
        }
        if (isOpponent(B[to], Side)) list.push_back(MakeMove(from, to, kMoveCapture));
        break;
      }
    }
  }
  return list;
}

// Each pseudo-legal move is kept when the mover's king is not attacked after it: the board alone
// is played on a copy and the king's square is kept rather than searched for, which gives the
// same list as making every move in full. The list is filtered where it was generated, so a
// caller's list that has grown once never allocates again.
void Pos::Legal(MoveList& out) const {
  out.clear();
  pseudo(out);
  const int king = kingSq(Side);
  out.keepIf([&](int move) {
    std::array<int8_t, 64> b = B;
    moveOn(b, move, Side);
    const int kingAfter = MoveFrom(move) == king ? MoveTo(move) : king;
    return !attackedOn(b, kingAfter, 1 - Side);
  });
}

MoveList Pos::Legal() const {
  MoveList out;
  Legal(out);
  return out;
}

Pos Pos::Make(int move) const {
  Pos p = *this;
  const int from = MoveFrom(move), to = MoveTo(move);
  const int kind = B[from] & 7;
  const bool captures = B[to] != 0 || (move & kMoveEnPassant) != 0;
  moveOn(p.B, move, Side);
  if (kind == kKing)
    p.Castle &= Side == 0 ? ~(kCastleWhiteKing | kCastleWhiteQueen)
                          : ~(kCastleBlackKing | kCastleBlackQueen);
  for (int s : {from, to}) {
    if (s == 0) p.Castle &= ~kCastleWhiteQueen;
    if (s == 7) p.Castle &= ~kCastleWhiteKing;
    if (s == 56) p.Castle &= ~kCastleBlackQueen;
    if (s == 63) p.Castle &= ~kCastleBlackKing;
  }
  p.Half = kind == kPawn || captures ? 0 : Half + 1;
  p.EP = (move & kMoveDouble) ? (from + to) / 2 : -1;
  if (Side == 1) p.Full = Full + 1;
  p.Side = 1 - Side;
  return p;
}

}  // namespace palimbrosa::games
