/*
 * Turns move words into text and back: UCI for exchange and SAN for reading. Both ParseUCI and SAN
 * generate the position's legal moves, the first to find the word that matches the text, the
 * second to see which other pieces could reach the same square.
 */
#include <string>

#include "games/chess_position.h"

namespace palimbrosa::games {
namespace {

void appendSquare(std::string& out, int square) {
  out += static_cast<char>('a' + square % 8);
  out += static_cast<char>('1' + square / 8);
}

// A square named by a file letter and a rank digit, or -1.
int squareAt(char file, char rank) {
  if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return -1;
  return (rank - '1') * 8 + (file - 'a');
}

}  // namespace

std::string uciOf(int move) {
  std::string out;
  appendSquare(out, MoveFrom(move));
  appendSquare(out, MoveTo(move));
  // kPieceLetters is indexed by piece code and holds capitals, while UCI wants a small letter:
  // e7e8q.
  if (MovePromo(move) != 0)
    out += static_cast<char>(chess_detail::kPieceLetters[MovePromo(move)] - 'A' + 'a');
  return out;
}

int Pos::ParseUCI(std::string_view text) const {
  if (text.size() != 4 && text.size() != 5) return -1;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return -1;
  const int from = squareAt(text[0], text[1]);
  const int to = squareAt(text[2], text[3]);
  if (from < 0 || to < 0) return -1;
  int promo = 0;
  if (text.size() == 5) {
    const char c =
        text[4] >= 'a' && text[4] <= 'z' ? static_cast<char>(text[4] - 'a' + 'A') : text[4];
    // The letter's index in kPieceLetters is its piece code, the form MovePromo returns.
    if (c != 'N' && c != 'B' && c != 'R' && c != 'Q') return -1;
    promo = static_cast<int>(chess_detail::kPieceLetters.find(c));
  }
  MoveList moves;
  Legal(moves);
  // The generated word is returned because it carries the capture, castling and double-step flags
  // that the text lacks. A pawn reaching the last rank without a promotion letter matches nothing
  // and gives -1.
  for (int m : moves)
    if (MoveFrom(m) == from && MoveTo(m) == to && MovePromo(m) == promo) return m;
  return -1;
}

// The move must be legal here and carry its flags, since castling, captures and promotion are read
// from the word.
std::string Pos::SAN(int move) const {
  const int from = MoveFrom(move), to = MoveTo(move);
  const int piece = B[from];
  const int kind = piece & 7;
  std::string out;
  MoveList moves;
  Legal(moves);
  if (move & kMoveCastle) {
    out = to % 8 > from % 8 ? "O-O" : "O-O-O";
  } else if (kind != kPawn) {
    out += chess_detail::kPieceLetters[kind];
    bool rivals = false, sameFile = false, sameRank = false;
    for (int m : moves) {
      const int other = MoveFrom(m);
      // The piece byte includes the colour, and only legal moves are compared, so a pinned twin
      // does not force a longer name.
      if (other == from || MoveTo(m) != to || B[other] != piece) continue;
      rivals = true;
      if (other % 8 == from % 8) sameFile = true;
      if (other / 8 == from / 8) sameRank = true;
    }
    if (rivals) {
      // The file is preferred: knights on b1 and f1 give Nbd2. Rooks on a1 and a5 share the file,
      // so the rank is used, as in R1a3; the full square is for when both are shared.
      if (!sameFile)
        out += static_cast<char>('a' + from % 8);
      else if (!sameRank)
        out += static_cast<char>('1' + from / 8);
      else
        appendSquare(out, from);
    }
    if (move & kMoveCapture) out += 'x';
  } else if (move & kMoveCapture) {
    out += static_cast<char>('a' + from % 8);
    out += 'x';
  }
  if (!(move & kMoveCastle)) appendSquare(out, to);
  if (MovePromo(move) != 0) {
    out += '=';
    out += chess_detail::kPieceLetters[MovePromo(move)];
  }
  const Pos after = Make(move);
  if (after.InCheck()) {
    // The list is reused for the opponent's replies; none while in check means mate.
    after.Legal(moves);
    out += moves.empty() ? '#' : '+';
  }
  return out;
}

}  // namespace palimbrosa::games
