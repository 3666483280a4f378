// A chess position: the board, the side to move, castling rights, the en-passant square and the
// two clocks, as one plain value copied whole; playing a move makes a new one. Positions travel
// between devices only as FEN, and every device must read and write them, and order the legal
// moves, the same way: random move picks, the engine's move order and the page's move list all
// follow the generation order.
//
// Squares are rank * 8 + file (a1 = 0, h1 = 7, a8 = 56, h8 = 63). A square holds 0 when empty,
// else colour * 8 + piece: colour 0 white, 1 black; piece 1 pawn, 2 knight, 3 bishop, 4 rook,
// 5 queen, 6 king.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/chess_moves.h"

namespace palimbrosa::games {

inline constexpr int kPawn = 1;
inline constexpr int kKnight = 2;
inline constexpr int kBishop = 3;
inline constexpr int kRook = 4;
inline constexpr int kQueen = 5;
inline constexpr int kKing = 6;
inline constexpr int kBlack = 8;  // added to a piece code for a black piece

// Castling rights bits.
inline constexpr int kCastleWhiteKing = 1;   // "K"
inline constexpr int kCastleWhiteQueen = 2;  // "Q"
inline constexpr int kCastleBlackKing = 4;   // "k"
inline constexpr int kCastleBlackQueen = 8;  // "q"

inline constexpr std::string_view kStartFEN =
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

struct Pos {
  std::array<int8_t, 64> B{};
  int Side = 0;    // 0 white, 1 black
  int Castle = 0;  // kCastle* bits
  int EP = -1;     // the square a pawn just passed over with its double step, or -1
  int Half = 0;    // half-moves since the last pawn move or capture
  int Full = 1;    // raised after each black move

  std::string FEN() const;
  // The first four FEN fields, with the en-passant square only when a legal move can use it:
  // positions that differ in nothing else count as the same for repetition.
  std::string Key() const;

  // Whether colour `by` attacks the square; square -1 (a missing king) is never attacked.
  bool attacked(int square, int by) const;
  // The first square from a1 up holding that colour's king, -1 when there is none.
  int kingSq(int colour) const;
  bool InCheck() const;

  // Appends the side to move's pseudo-legal moves, in the binding order, and returns the list.
  MoveList& pseudo(MoveList& list) const;
  // The legal moves in generation order, into `out` (emptied first) or a new list.
  void Legal(MoveList& out) const;
  MoveList Legal() const;
  // The position after a move of this position's pseudo or Legal list (not checked).
  Pos Make(int move) const;

  // The legal move the UCI text names, or -1.
  int ParseUCI(std::string_view text) const;
  // The move in SAN, with its check or mate mark; the move must be legal here.
  std::string SAN(int move) const;

  // Neither side can ever mate.
  bool deadPosition() const;
  // That colour's own material can never mate: no pawn, rook or queen, one minor piece at most.
  bool cannotMate(int colour) const;
};

// The position a FEN describes, or none when the text is refused. Castling rights the board
// cannot have and an en-passant square no pawn can just have passed are dropped silently.
std::optional<Pos> PosFromFEN(std::string_view text);

// A move as UCI: "e2e4", "e7e8q".
std::string uciOf(int move);

// The phones' text.trim().split("\\s+"): bytes 32 and below off both ends, fields at runs of
// U+0009..U+000D and space; one empty field for an empty or all-blank text.
std::vector<std::string> splitWS(std::string_view text);

// Integer.parseInt(text) in base 10, any Unicode decimal digit counting; none where Java throws.
std::optional<int32_t> javaParseInt(std::string_view text);

namespace chess_detail {

// The piece letters by piece code; index 0 is never a letter.
inline constexpr std::string_view kPieceLetters = " PNBRQK";

// The step lists as (file step, rank step); their order fixes the move order.
inline constexpr int kKnightSteps[8][2] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                           {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
inline constexpr int kKingSteps[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                         {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
inline constexpr int kLines[8][2] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},    // straight
                                     {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};  // diagonal

// The square a step away, or -1 off the board.
inline int stepFrom(int square, int df, int dr) {
  const int f = square % 8 + df;
  const int r = square / 8 + dr;
  if (f < 0 || f > 7 || r < 0 || r > 7) return -1;
  return r * 8 + f;
}

// Whether colour `by` attacks the square on a bare board; the legal-move filter tests boards it
// changes in place, and the position answers through the same routine.
bool attackedOn(const std::array<int8_t, 64>& b, int square, int by);

}  // namespace chess_detail

}  // namespace palimbrosa::games
