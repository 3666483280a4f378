/*
 * Reads and writes chess positions as FEN text and answers questions about a board: who attacks a
 * square, whether the side to move is in check, whether the material can still mate. Reading
 * splits the text into fields, fills the board first and then judges side, castling rights,
 * en-passant square and clocks against that board, so the order of those steps matters. A position
 * that fails a check yields no value at all. Check tests go through one attack routine that works
 * on a bare board, and the repetition key is built from the FEN writer's own output.
 */
#include "games/chess_position.h"

#include <algorithm>

#include "jrt/numbers.h"

namespace palimbrosa::games {
namespace {

using chess_detail::kKingSteps;
using chess_detail::kKnightSteps;
using chess_detail::kLines;
using chess_detail::stepFrom;

// Narrower than the trim in splitWS, which cuts all bytes up to 32: a control byte such as 0x01
// inside the text stays part of its field.
bool isBlank(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Square 20 has file 4 and rank 2 and gives "e3". It needs 0..63, so FEN tests for -1 before
// calling.
std::string squareText(int square) {
  return {static_cast<char>('a' + square % 8), static_cast<char>('1' + square / 8)};
}

}  // namespace

namespace chess_detail {

// Looks outward from the square for a piece that could reach it. Knight and king steps come in
// opposite pairs, so searching from the target finds the same squares as searching from the
// attacker.
bool attackedOn(const std::array<int8_t, 64>& b, int square, int by) {
  if (square < 0) return false;
  const int side = by * kBlack;
  // White pawns capture upwards, so a white attacker stands one rank below: for square 20 (e3)
  // those are 11 (d2) and 13 (f2). Black attackers stand one rank above.
  const int pawnRank = by == 0 ? -1 : 1;
  for (int df : {-1, 1}) {
    const int s = stepFrom(square, df, pawnRank);
    if (s >= 0 && b[s] == side + kPawn) return true;
  }
  for (const auto& st : kKnightSteps) {
    const int s = stepFrom(square, st[0], st[1]);
    if (s >= 0 && b[s] == side + kKnight) return true;
  }
  for (const auto& st : kKingSteps) {
    const int s = stepFrom(square, st[0], st[1]);
    if (s >= 0 && b[s] == side + kKing) return true;
  }
  for (int line = 0; line < 8; line++) {
    // The first four lines are straight and the rest diagonal, which decides whether a rook or a
    // bishop counts; a queen counts on both.
    const int slider = line < 4 ? kRook : kBishop;
    for (int s = stepFrom(square, kLines[line][0], kLines[line][1]); s >= 0;
         s = stepFrom(s, kLines[line][0], kLines[line][1])) {
      if (b[s] == 0) continue;
      if (b[s] == side + slider || b[s] == side + kQueen) return true;
      // The first piece met blocks the line, whatever its colour, so a slider behind it gives no
      // attack.
      break;
    }
  }
  return false;
}

}  // namespace chess_detail

bool Pos::attacked(int square, int by) const {
  return chess_detail::attackedOn(B, square, by);
}

int Pos::kingSq(int colour) const {
  for (int s = 0; s < 64; s++)
    if (B[s] == colour * kBlack + kKing) return s;
  return -1;
}

bool Pos::InCheck() const {
  // With no king on the board, kingSq gives -1 and the answer is false.
  return attacked(kingSq(Side), 1 - Side);
}

std::string Pos::FEN() const {
  std::string out;
  for (int r = 7; r >= 0; r--) {
    int empty = 0;
    for (int f = 0; f < 8; f++) {
      const int p = B[r * 8 + f];
      if (p == 0) {
        empty++;
        continue;
      }
      // A run of empty squares is written as one digit before the piece that ends it; a run
      // reaching the h-file is written after the loop.
      if (empty > 0) out += static_cast<char>('0' + empty);
      empty = 0;
      // The low three bits are the piece without its colour: a black knight is 10, 10 & 7 is 2,
      // the letter is N and turns into "n".
      const char letter = chess_detail::kPieceLetters[p & 7];
      out += p >= kBlack ? static_cast<char>(letter - 'A' + 'a') : letter;
    }
    if (empty > 0) out += static_cast<char>('0' + empty);
    if (r > 0) out += '/';
  }
  out += Side == 0 ? " w " : " b ";
  if (Castle == 0) out += '-';
  if (Castle & kCastleWhiteKing) out += 'K';
  if (Castle & kCastleWhiteQueen) out += 'Q';
  if (Castle & kCastleBlackKing) out += 'k';
  if (Castle & kCastleBlackQueen) out += 'q';
  out += ' ';
  out += EP >= 0 ? squareText(EP) : "-";
  out += ' ' + std::to_string(Half) + ' ' + std::to_string(Full);
  return out;
}

std::string Pos::Key() const {
  Pos p = *this;
  bool usable = false;
  if (EP >= 0) {
    MoveList moves;
    Legal(moves);
    // Asking the legal list rather than the pseudo-legal one leaves out a capture that would
    // expose the capturer's own king.
    usable =
        std::any_of(moves.begin(), moves.end(), [](int m) { return (m & kMoveEnPassant) != 0; });
  }
  if (!usable) p.EP = -1;
  std::string fen = p.FEN();
  // Drop the two clocks: the text up to the fourth blank.
  size_t cut = 0;
  // FEN() writes five blanks, so the loop ends inside the text. It stops one past the fourth
  // blank, and cut - 1 drops that blank too.
  for (int blanks = 0; blanks < 4; cut++)
    if (fen[cut] == ' ') blanks++;
  fen.resize(cut - 1);
  return fen;
}

bool Pos::cannotMate(int colour) const {
  int minors = 0;
  for (int p : B) {
    if (p == 0 || (p >= kBlack) != (colour == 1)) continue;
    const int kind = p & 7;
    if (kind == kPawn || kind == kRook || kind == kQueen) return false;
    if (kind == kKnight || kind == kBishop) minors++;
  }
  // Two minor pieces count as able to mate, even two knights.
  return minors <= 1;
}

bool Pos::deadPosition() const {
  int minors = 0;
  bool knight = false, light = false, dark = false;
  for (int s = 0; s < 64; s++) {
    const int kind = B[s] & 7;
    if (kind == kPawn || kind == kRook || kind == kQueen) return false;
    if (kind == kKnight) knight = true;
    // File plus rank is even on dark squares and odd on light ones: a1 gives 0, h1 gives 7.
    if (kind == kBishop) ((s % 8 + s / 8) % 2 == 1 ? light : dark) = true;
    if (kind == kKnight || kind == kBishop) minors++;
  }
  if (minors <= 1) return true;
  // Bishops that all stand on one shade can't mate however many there are or whoever owns them. A
  // knight beside another minor piece, or bishops on both shades, keeps the game alive.
  return !knight && !(light && dark);
}

std::vector<std::string> splitWS(std::string_view text) {
  size_t lo = 0, hi = text.size();
  // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative and be trimmed.
  while (lo < hi && static_cast<unsigned char>(text[lo]) <= 32)
    lo++;
  while (hi > lo && static_cast<unsigned char>(text[hi - 1]) <= 32)
    hi--;
  std::vector<std::string> fields;
  size_t i = lo;
  while (i < hi) {
    size_t j = i;
    while (j < hi && !isBlank(static_cast<unsigned char>(text[j])))
      j++;
    fields.emplace_back(text.substr(i, j - i));
    while (j < hi && isBlank(static_cast<unsigned char>(text[j])))
      j++;
    i = j;
  }
  if (fields.empty()) fields.emplace_back();
  return fields;
}

std::optional<int32_t> javaParseInt(std::string_view text) {
  const std::optional<int64_t> v = jrt::ParseInt(text, 32);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

namespace {

// The board field, rank 8 down to rank 1; false for anything but 8 full ranks.
bool readBoard(std::string_view field, std::array<int8_t, 64>& b) {
  int rank = 7, file = 0;
  for (char c : field) {
    if (c == '/') {
      // A slash must follow exactly eight files and can't come after rank 1.
      if (file != 8 || rank == 0) return false;
      rank--;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
      if (file > 8) return false;
    } else {
      const bool black = c >= 'a' && c <= 'z';
      const char upper = black ? static_cast<char>(c - 'a' + 'A') : c;
      // A space is turned away first because it would match index 0 of the letters and be stored
      // as an empty square.
      const size_t kind =
          upper == ' ' ? std::string_view::npos : chess_detail::kPieceLetters.find(upper);
      if (kind == std::string_view::npos || file >= 8) return false;
      b[rank * 8 + file] = static_cast<int8_t>(kind + (black ? kBlack : 0));
      file++;
    }
  }
  return rank == 0 && file == 8;
}

// The en-passant square only where a pawn of the side not to move can just have passed it with
// its double step: a square taken from outside the game would otherwise let a "capture" empty
// whatever stands behind it, a king or a piece of the capturer's own side.
bool passable(const Pos& p, int square) {
  // With white to move and e6 (44) given, e7 (52) and e6 must be empty and e5 (36) must hold a
  // black pawn.
  const int ahead = p.Side == 0 ? 8 : -8;  // towards the square the pawn started from
  const int rank = p.Side == 0 ? 5 : 2;
  const int8_t pawn = p.Side == 0 ? kBlack + kPawn : kPawn;
  // The rank test comes first: it keeps square + ahead and square - ahead on the board.
  return square / 8 == rank && p.B[square] == 0 && p.B[square + ahead] == 0 &&
         p.B[square - ahead] == pawn;
}

}  // namespace

std::optional<Pos> PosFromFEN(std::string_view text) {
  const std::vector<std::string> fields = splitWS(text);
  if (fields.size() < 4) return std::nullopt;
  Pos p;
  if (!readBoard(fields[0], p.B)) return std::nullopt;
  // Exactly one king each, since kingSq stops at the first it finds and the check tests rest on
  // that.
  if (std::count(p.B.begin(), p.B.end(), kKing) != 1 ||
      std::count(p.B.begin(), p.B.end(), kBlack + kKing) != 1)
    return std::nullopt;

  if (fields[1] == "w")
    p.Side = 0;
  else if (fields[1] == "b")
    p.Side = 1;
  else
    return std::nullopt;

  if (fields[2] != "-") {
    for (char c : fields[2]) {
      // The index in "KQkq" is the bit number of the right: "k" is at 2, and 1 << 2 is
      // kCastleBlackKing.
      const size_t bit = std::string_view("KQkq").find(c);
      if (bit == std::string_view::npos) return std::nullopt;
      p.Castle |= 1 << bit;
    }
  }

  const std::string& ep = fields[3];
  if (ep != "-") {
    if (ep.size() < 2 || ep[0] < 'a' || ep[0] > 'h' || ep[1] < '1' || ep[1] > '8')
      return std::nullopt;
    const int square = (ep[1] - '1') * 8 + (ep[0] - 'a');
    if (passable(p, square)) p.EP = square;
  }

  if (fields.size() > 4) {
    const std::optional<int32_t> half = javaParseInt(fields[4]);
    if (!half) return std::nullopt;
    // Text that is no number refuses the FEN, but a number out of range is pulled in: -5 becomes 0
    // and 5000 becomes 1000.
    p.Half = std::clamp(*half, 0, 1000);
  }
  if (fields.size() > 5) {
    const std::optional<int32_t> full = javaParseInt(fields[5]);
    if (!full) return std::nullopt;
    p.Full = std::clamp(*full, 1, 100000);
  }

  // Squares 4 and 60 are e1 and e8. A right survives only with king and rook on their home
  // squares, so castling can't move a piece that isn't there.
  const bool whiteKingHome = p.B[4] == kKing;
  const bool blackKingHome = p.B[60] == kBlack + kKing;
  if (!whiteKingHome || p.B[7] != kRook) p.Castle &= ~kCastleWhiteKing;
  if (!whiteKingHome || p.B[0] != kRook) p.Castle &= ~kCastleWhiteQueen;
  if (!blackKingHome || p.B[63] != kBlack + kRook) p.Castle &= ~kCastleBlackKing;
  if (!blackKingHome || p.B[56] != kBlack + kRook) p.Castle &= ~kCastleBlackQueen;

  // The side that just moved can't be left in check; otherwise the side to move could take the
  // king.
  if (p.attacked(p.kingSq(1 - p.Side), p.Side)) return std::nullopt;
  return p;
}

}  // namespace palimbrosa::games
