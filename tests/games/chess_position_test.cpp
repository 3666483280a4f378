/*
 * Pins down how a chess position lists its moves, reads and writes FEN, keys itself for repetition
 * and names moves, along with two text helpers that must behave as Java's do. Positions come in as
 * FEN, moves come from the legal list or from UCI text, and results are compared as text where
 * possible, so that a failure can be read. Two tests walk move trees from one shared table: one
 * counts leaves, the other holds the fast filter against the plain method at each node. Most of
 * the rest are tables of worked cases, and the last test compares random texts with answers from a
 * Java program. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"
#include "chess_plain_moves.h"
#include "games/chess_position.h"

namespace palimbrosa::games {
namespace {

using testing::PlainLegal;

// A FEN that does not parse is recorded as a failure with its text, and the caller goes on with a
// default position. ASSERT cannot be used here because it returns nothing, and this function has
// to return a Pos.
Pos Read(std::string_view fen) {
  const std::optional<Pos> p = PosFromFEN(fen);
  EXPECT_TRUE(p.has_value()) << fen;
  return p.value_or(Pos{});
}

// Turns packed moves into text so that a mismatch prints as moves and not as bare integers; the
// order of the list is kept, since several tests compare it.
std::vector<std::string> UCIs(const MoveList& moves) {
  std::vector<std::string> out;
  for (int m : moves)
    out.push_back(uciOf(m));
  return out;
}

// Gives the member function the (position, list) shape that Perft calls for each node, the same
// shape PlainLegal has.
void FastLegal(const Pos& p, MoveList& out) {
  p.Legal(out);
}

constexpr std::string_view kKiwipete =
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

struct PerftRow {
  std::string_view fen;
  // The count for depth d stands at index d - 1, so a row may stop at whatever depth is still
  // quick enough to count.
  std::vector<int64_t> counts;  // depth 1, 2, ...
};

const std::vector<PerftRow>& PerftTable() {
  // Built on first use and kept for the whole run, so the returned reference stays valid. The
  // fourth and fifth rows are one position with the colours swapped, which is why their counts are
  // equal: a difference between the two points at code that treats one side differently.
  static const std::vector<PerftRow> rows = {
      {kStartFEN, {20, 400, 8902, 197281, 4865609}},
      {kKiwipete, {48, 2039, 97862, 4085603}},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238, 674624}},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", {6, 264, 9467, 422333}},
      {"r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", {6, 264, 9467, 422333}},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", {44, 1486, 62379, 2103487}},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
       {46, 2079, 89890, 3894594}},
  };
  return rows;
}

TEST(ChessPerft, CountsMatchThePublishedTables) {
  for (const PerftRow& row : PerftTable()) {
    const Pos p = Read(row.fen);
    // Perft takes one list per ply, lists[0] to lists[depth - 1], so eight are enough for the
    // deepest row here, which goes to 5. A row deeper than 8 needs a larger array.
    MoveList lists[8];
    // Depth starts at 1 because Perft stops its recursion only when depth equals 1; a call with 0
    // would run past that and off the end of the lists.
    for (size_t d = 1; d <= row.counts.size(); d++)
      EXPECT_EQ(testing::Perft(p, static_cast<int>(d), lists, FastLegal), row.counts[d - 1])
          << row.fen << " depth " << d;
  }
}

// At every node to depth 3 the fast filter gives the plain method's list in its order, and the
// position's FEN reads back to the same text.
void CompareTree(const Pos& p, int depth) {
  MoveList fast, plain;
  p.Legal(fast);
  PlainLegal(p, plain);
  // The packed moves are compared first, so text is built only for lists that differ. A failed
  // ASSERT leaves just this call: the callers go on with their other moves, and one fault can be
  // reported at many nodes.
  if (!std::equal(fast.begin(), fast.end(), plain.begin(), plain.end())) {
    ASSERT_EQ(UCIs(fast), UCIs(plain)) << p.FEN();
  }
  const std::string fen = p.FEN();
  const std::optional<Pos> back = PosFromFEN(fen);
  ASSERT_TRUE(back.has_value()) << fen;
  ASSERT_EQ(back->FEN(), fen);
  // The depth is tested only after the checks, so the leaves are checked as well: a call with 3
  // covers the root and the positions one, two and three plies below it.
  if (depth == 0) return;
  for (int m : fast)
    CompareTree(p.Make(m), depth - 1);
}

TEST(ChessPerft, LegalEqualsThePlainMethodAtEveryNode) {
  for (const PerftRow& row : PerftTable())
    CompareTree(Read(row.fen), 3);
}

TEST(ChessPerft, TheMostCrowdedPositionListsAll218Moves) {
  const Pos p = Read("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1");
  MoveList moves;
  p.pseudo(moves);
  // Pseudo-legal moves include each legal one, so this list can be longer than 218 but never
  // shorter.
  EXPECT_GE(moves.size(), 218);
  EXPECT_EQ(p.Legal().size(), 218);
  // A list this long also tries the copy and the move of MoveList: all 218 entries must arrive in
  // order. The moved-from list is not read again.
  MoveList copy = p.Legal();
  MoveList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 218);
  EXPECT_EQ(UCIs(moved), UCIs(p.Legal()));
}

// The order is part of what callers rely on: the seeded games in the rules tests pick a move by
// its index in this list, so another order would play other games. The knights come first because
// b1 and g1 have lower square numbers than the pawns, and the other pieces on the first rank are
// blocked.
TEST(ChessPosition, TheStartListsItsTwentyMovesInGenerationOrder) {
  const Pos p = Read(kStartFEN);
  EXPECT_EQ(p.FEN(), kStartFEN);
  EXPECT_EQ(UCIs(p.Legal()),
            (std::vector<std::string>{"b1c3", "b1a3", "g1h3", "g1f3", "a2a3", "a2a4", "b2b3",
                                      "b2b4", "c2c3", "c2c4", "d2d3", "d2d4", "e2e3", "e2e4",
                                      "f2f3", "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"}));
}

// The legal-move order, written out by hand from the generation rules: squares from a1 up, each
// piece's steps and lines in their fixed order (knight (1,2) (2,1) (2,-1) (1,-2) (-1,-2) (-2,-1)
// (-2,1) (-1,2); king the four straight steps, then (1,1) (1,-1) (-1,1) (-1,-1); rook lines
// right, left, up, down; bishop lines up-right, down-right, up-left, down-left; the queen the
// rook's then the bishop's), castling after the king's steps king side first, and a pawn's step,
// double step, then captures towards the lower file before the higher, en passant among them.
TEST(ChessPosition, EveryPieceCastlingAndEnPassantListInTheFixedOrder) {
  struct Case {
    const char* what;
    std::string_view fen;
    std::vector<std::string> moves;
  };
  // In the bishop and queen row, b2c3 takes the pawn and ends its line, so no b2d4 follows. In the
  // en passant rows each pawn's step comes before its capture, and all moves of one square come
  // before those of the next: d5d6, d5e6, then f5f6, f5e6.
  const Case cases[] = {
      {"king in a corner, then the knight's eight steps", "7k/8/8/8/3N4/8/8/K7 w - - 0 1",
       {"a1b1", "a1a2", "a1b2", "d4e6", "d4f5", "d4f3", "d4e2", "d4c2", "d4b3", "d4b5", "d4c6"}},
      {"rook lines, then the king's eight steps", "7k/8/8/8/4K3/8/8/R7 w - - 0 1",
       {"a1b1", "a1c1", "a1d1", "a1e1", "a1f1", "a1g1", "a1h1", "a1a2", "a1a3", "a1a4", "a1a5",
        "a1a6", "a1a7", "a1a8", "e4f4", "e4d4", "e4e5", "e4e3", "e4f5", "e4f3", "e4d5", "e4d3"}},
      {"bishop diagonals, queen lines then diagonals, a capture ending a line",
       "7k/8/8/8/8/2p5/1Q6/K1B5 w - - 0 1",
       {"a1b1", "a1a2", "c1d2", "c1e3", "c1f4", "c1g5", "c1h6", "b2c2", "b2d2", "b2e2",
        "b2f2", "b2g2", "b2h2", "b2a2", "b2b3", "b2b4", "b2b5", "b2b6", "b2b7", "b2b8",
        "b2b1", "b2c3", "b2a3"}},
      {"white castles after the king's steps, king side first", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
       {"a1b1", "a1c1", "a1d1", "a1a2", "a1a3", "a1a4", "a1a5", "a1a6", "a1a7",
        "a1a8", "e1f1", "e1d1", "e1e2", "e1f2", "e1d2", "e1g1", "e1c1", "h1g1",
        "h1f1", "h1h2", "h1h3", "h1h4", "h1h5", "h1h6", "h1h7", "h1h8"}},
      {"black castles the same way", "r3k2r/8/8/8/8/8/8/4K3 b kq - 0 1",
       {"a8b8", "a8c8", "a8d8", "a8a7", "a8a6", "a8a5", "a8a4", "a8a3", "a8a2",
        "a8a1", "e8f8", "e8d8", "e8e7", "e8f7", "e8d7", "e8g8", "e8c8", "h8g8",
        "h8f8", "h8h7", "h8h6", "h8h5", "h8h4", "h8h3", "h8h2", "h8h1"}},
      {"white takes en passant from either side", "4k3/8/8/3PpP2/8/8/8/4K3 w - e6 0 1",
       {"e1f1", "e1d1", "e1e2", "e1f2", "e1d2", "d5d6", "d5e6", "f5f6", "f5e6"}},
      {"black takes en passant from either side", "4k3/8/8/8/3pPp2/8/8/4K3 b - e3 0 1",
       {"d4d3", "d4e3", "f4f3", "f4e3", "e8f8", "e8d8", "e8e7", "e8f7", "e8d7"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UCIs(Read(c.fen).Legal()), c.moves) << c.what;
}

TEST(ChessPosition, FENsAreReadRefusedOrMended) {
  struct Case {
    std::string_view in;
    std::string_view out;  // "" when refused
  };
  // Four fields are required; the two counters default to 0 and 1, and fields after the sixth are
  // ignored. Counters that are numbers but out of range are pulled to the nearest limit, 0 to 1000
  // and 1 to 100000, while text that is no number refuses the FEN. A castling right without its
  // rook at home is dropped, so KQkq with the rook on g1 becomes Qkq, and repeated letters count
  // once.
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq", ""},
      {"4k3/8/8/8/8/8/8/4K3 w - -", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w - - 3 9 extra", "4k3/8/8/8/8/8/8/4K3 w - - 3 9"},
      {" \t4k3/8/8/8/8/8/8/4K3\n w  - -\r\n", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"8/8/8/8/8/8/8/8 w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/K3K3 w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4R1K1 w - - 0 1", ""},  // black in check with white to move
      {"4k3/8/8/8/8/8/8/4R1K1 b - - 0 1", "4k3/8/8/8/8/8/8/4R1K1 b - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3/8 w - - 0 1", ""},  // a ninth rank
      {"4k3/8/8/8/8/8/8/4K2 w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K4 w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K2X w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/0004K3 w - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K3 x - - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K3 w KX - 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K3 w - i3 0 1", ""},
      {"4k3/8/8/8/8/8/8/4K3 w - e 0 1", ""},
      {"r3k2r/8/8/8/8/8/8/R3K1R1 w KQkq - 0 1", "r3k2r/8/8/8/8/8/8/R3K1R1 w Qkq - 0 1"},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KKqq - 0 1", "r3k2r/8/8/8/8/8/8/R3K2R w Kq - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w - - -5 1", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w - - 1001 1", "4k3/8/8/8/8/8/8/4K3 w - - 1000 1"},
      {"4k3/8/8/8/8/8/8/4K3 w - - abc 1", ""},
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 0", "4k3/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 100001", "4k3/8/8/8/8/8/8/4K3 w - - 0 100000"},
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 x", ""},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3x 0 1",
       "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1"},
      // En-passant squares no pawn can just have passed read as none.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3 0 1", kStartFEN},
      {"8/8/8/3kP3/8/8/8/4K3 w - d6 0 1", "8/8/8/3kP3/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/3nP3/8/8/8/4K3 w - d6 0 1", "4k3/8/8/3nP3/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/3NP3/4K3 w - d3 0 1", "4k3/8/8/8/8/8/3NP3/4K3 w - - 0 1"},
      {"4k3/3p4/8/3pP3/8/8/8/4K3 w - d6 0 1", "4k3/3p4/8/3pP3/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1"},
      {"4k3/8/8/8/3Pp3/8/8/4K3 b - d3 0 1", "4k3/8/8/8/3Pp3/8/8/4K3 b - d3 0 1"},
  };
  for (const Case& c : cases) {
    const std::optional<Pos> p = PosFromFEN(c.in);
    // Refused rows must leave the loop body here, as the ASSERT below would end the whole test on
    // them.
    if (c.out.empty()) {
      EXPECT_FALSE(p.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->FEN(), c.out) << c.in;
  }
}

// An en passant capture removes the piece beside the pawn and not one on the target square: for
// e5d6 that is whatever stands on d5. A square accepted without checking for a pawn there would
// let the move remove a king or a piece of the mover's own.
TEST(ChessPosition, ForgedEnPassantSquaresGiveNoCapture) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"8/8/8/3kP3/8/8/8/4K3 w - d6 0 1", "e5d6"},    // would take the king
      {"4k3/8/8/3nP3/8/8/8/4K3 w - d6 0 1", "e5d6"},  // would take the knight
      {"4k3/8/8/8/8/8/3NP3/4K3 w - d3 0 1", "e2d3"},  // would take its own knight
  };
  for (const auto& [fen, move] : cases) {
    const Pos p = Read(fen);
    for (int m : p.Legal())
      EXPECT_EQ(m & kMoveEnPassant, 0) << fen << " " << uciOf(m);
    EXPECT_EQ(p.ParseUCI(move), -1) << fen;
  }
}

// The key is the FEN without its two counters, and with the en passant square only when a pawn can
// take there. After e2e4 no black pawn reaches e3, so the FEN shows e3 but the key shows a dash;
// otherwise the same position reached again later would not count as a repetition.
TEST(ChessPosition, TheKeyShowsOnlyAUsableEnPassantSquare) {
  const Pos afterE4 = Read(kStartFEN).Make(Read(kStartFEN).ParseUCI("e2e4"));
  EXPECT_EQ(afterE4.FEN(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  EXPECT_EQ(afterE4.Key(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -");
  const Pos usable = Read("4k3/8/8/3pP3/8/8/8/4K3 w - d6 7 30");
  EXPECT_EQ(usable.Key(), "4k3/8/8/3pP3/8/8/8/4K3 w - d6");
  const Pos taken = usable.Make(usable.ParseUCI("e5d6"));
  // The capture clears d5, sets the half-move clock from 7 back to 0 and drops the en passant
  // square. The move number stays 30 because it rises only after Black's move.
  EXPECT_EQ(taken.FEN(), "4k3/8/3P4/8/8/8/8/4K3 b - - 0 30");
}

TEST(ChessPosition, PromotionsComeAsQueenRookBishopKnightPerTarget) {
  // The black king on e8 blocks the pawn's step and f8 is empty, so the capture on d8 is the only
  // target.
  const Pos p = Read("3nk3/4P3/8/8/8/8/8/K7 w - - 0 1");
  std::vector<std::string> pawn;
  // Squares count from a1 as 0 along each rank, so e7 is 6 * 8 + 4 = 52.
  for (int m : p.Legal())
    if (MoveFrom(m) == 52) pawn.push_back(uciOf(m));
  EXPECT_EQ(pawn, (std::vector<std::string>{"e7d8q", "e7d8r", "e7d8b", "e7d8n"}));
  const Pos q = Read("k7/4P3/8/8/8/8/8/4K3 w - - 0 1");
  std::vector<std::string> step;
  for (int m : q.Legal())
    if (MoveFrom(m) == 52) step.push_back(uciOf(m));
  EXPECT_EQ(step, (std::vector<std::string>{"e7e8q", "e7e8r", "e7e8b", "e7e8n"}));
  // A promotion must name its piece: without the letter the text matches no move, and no queen is
  // assumed.
  EXPECT_EQ(q.ParseUCI("e7e8"), -1);
  EXPECT_NE(q.ParseUCI("e7e8q"), -1);
  EXPECT_EQ(q.ParseUCI("e7e8Q"), q.ParseUCI("e7e8q"));
  EXPECT_EQ(MovePromo(q.ParseUCI("e7e8n")), kKnight);
  // The text with the accented letter is five bytes long in UTF-8, the length of a promotion move,
  // so a check of length alone would let it through.
  for (std::string_view bad : {"e7e8k", "e7e8qq", "e7e", "e7e9q", "e7é8", ""})
    EXPECT_EQ(q.ParseUCI(bad), -1) << bad;
}

TEST(ChessPosition, CastlingOnlyWhereNoSquareOfTheKingsPathIsAttacked) {
  struct Case {
    std::string_view fen;
    std::string_view move;
    bool listed;
  };
  // The squares that count are the king's own, the one it crosses and the one it lands on. On the
  // queen side those are e1, d1 and c1; b1 is passed only by the rook, so an attack on it does not
  // matter.
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1g1", true},
      {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", true},
      {"4kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1g1", false},   // f1 attacked
      {"4k1r1/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1g1", false},  // g1 attacked
      {"4k3/8/8/8/8/8/8/R3K2r w Q - 0 1", "e1c1", false},     // in check
      {"3rk3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", false},   // d1 attacked
      {"1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1c1", true},   // only b1 attacked
      {"r3k2r/8/8/8/8/8/8/4K1R1 b kq - 0 1", "e8c8", true},
      {"r3k2r/8/8/8/8/8/8/4KR2 b kq - 0 1", "e8g8", false},
  };
  for (const Case& c : cases) {
    const Pos p = Read(c.fen);
    // ParseUCI answers -1 for a move that is not legal, so it serves as the test for being listed.
    EXPECT_EQ(p.ParseUCI(c.move) != -1, c.listed) << c.fen << " " << c.move;
  }
  const Pos p = Read("4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1");
  const Pos after = p.Make(p.ParseUCI("e1c1"));
  // The rook has gone from a1 to d1 and both white rights are lost. Castling is neither a pawn
  // move nor a capture, so the half-move clock goes up to 1.
  EXPECT_EQ(after.FEN(), "4k3/8/8/8/8/8/8/2KR3R b - - 1 1");
}

TEST(ChessPosition, SANNamesPiecesSquaresAndMarks) {
  struct Case {
    std::string_view fen;
    std::string_view uci;
    std::string_view san;
  };
  // The file is added when it tells the pieces apart, else the rank, else both. With queens on e4,
  // h4 and h1 that all reach e1, h4 shares its rank with one and its file with the other, giving
  // Qh4e1; without the queen on e4 the rank is enough, giving Q4e1.
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", "b1d2", "Nbd2"},
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", "f1d2", "Nfd2"},
      {"4k3/8/8/8/8/R7/8/R3K3 w - - 0 1", "a1a2", "R1a2"},
      {"4k3/8/8/8/8/R7/8/R3K3 w - - 0 1", "a3a2", "R3a2"},
      {"2k5/8/8/8/4Q2Q/8/K7/7Q w - - 0 1", "h4e1", "Qh4e1"},  // file and rank both shared
      {"2k5/8/8/8/7Q/8/K7/7Q w - - 0 1", "h4e1", "Q4e1"},
      {"4k3/8/8/3p4/4P3/8/8/4K3 w - - 0 1", "e4d5", "exd5"},
      {"2k5/4P3/8/8/8/8/8/4K3 w - - 0 1", "e7e8q", "e8=Q+"},
      {"2rkr3/2p1p3/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", "O-O-O#"},
      {"1k6/8/8/8/8/8/8/R3K3 w Q - 0 1", "e1c1", "O-O-O"},
      {"k7/8/8/8/8/8/8/1R2K3 w - - 0 1", "b1a1", "Ra1+"},
      {"k7/8/1K6/8/8/8/8/7R w - - 0 1", "h1h8", "Rh8#"},
  };
  for (const Case& c : cases) {
    const Pos p = Read(c.fen);
    const int m = p.ParseUCI(c.uci);
    ASSERT_NE(m, -1) << c.fen << " " << c.uci;
    EXPECT_EQ(p.SAN(m), c.san) << c.fen;
  }
}

TEST(ChessPosition, DeadPositionsAndMaterialThatCannotMate) {
  struct Case {
    std::string_view fen;
    bool dead;
    bool whiteCannot;
    bool blackCannot;
  };
  // A dead position is a stricter matter than two sides that cannot mate. Knight against knight,
  // or bishops on squares of different colours, leaves neither side counted as able to mate, yet
  // the game goes on because a mate is still possible with the other side's help. Bishops that
  // share a colour make it dead.
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", true, true, true},
      {"4k3/8/8/8/8/8/8/2B1K3 w - - 0 1", true, true, true},
      {"4k3/8/8/8/8/8/8/1N2K3 w - - 0 1", true, true, true},
      {"4kb2/8/8/8/8/8/8/2B1K3 w - - 0 1", true, true, true},  // both on dark squares
      {"1n2k3/8/8/8/8/8/8/1N2K3 w - - 0 1", false, true, true},
      {"4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1", false, false, true},  // K+N+N can mate
      {"2b1k3/8/8/8/8/8/8/2B1K3 w - - 0 1", false, true, true},  // dark and light
      {"4k3/8/8/8/8/8/8/2BBK3 w - - 0 1", false, false, true},
      {"4k3/7p/8/8/8/8/8/4K3 w - - 0 1", false, true, false},
      {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", false, false, true},
  };
  for (const Case& c : cases) {
    const Pos p = Read(c.fen);
    EXPECT_EQ(p.deadPosition(), c.dead) << c.fen;
    // Sides are numbered as in Pos::Side, 0 for White and 1 for Black.
    EXPECT_EQ(p.cannotMate(0), c.whiteCannot) << c.fen;
    EXPECT_EQ(p.cannotMate(1), c.blackCannot) << c.fen;
  }
}

TEST(ChessPosition, JavaParseIntReadsAsThePhonesDo) {
  // Decimal digits of other scripts count as digits, and one leading sign is allowed. A value one
  // past the 32-bit limit is refused and neither wraps nor stops at the limit; blanks are not
  // skipped.
  const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
      {"\xd9\xa4\xd9\xa2", 42},  // Arabic-Indic four, two
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"+7", 7},
      {"007", 7},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1_000", std::nullopt},
      {"2147483648", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(javaParseInt(text), want) << text;
}

TEST(ChessPosition, SplitWSTrimsAndSplitsAtBlankRuns) {
  // The ends lose every character up to and including the blank, control characters too, while
  // inside only Java's blanks split: \001 vanishes at an end but stays within a field. A text with
  // nothing left gives one empty field, not an empty list.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {""}},
      {" \t\n ", {""}},
      {"\001a b\001", {"a", "b"}},
      {"a\t\n\v\f\r b", {"a", "b"}},
      {"a\001b  c", {"a\001b", "c"}},
      {"a\u00a0b", {"a\u00a0b"}},  // U+00A0 is no blank for the split
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(splitWS(text), want) << text;
}

// A FEN from a phone is read with Java's trim().split("\\s+"): the same texts must give the same
// fields, with the blanks Java's \s knows, the ones it does not (U+0085, U+00A0, U+2028), and
// control characters at the ends, where trim() takes them, and inside, where the split keeps them.
TEST(ChessPosition, SplitWSIsJavasTrimAndSplit) {
  using jrt::testing::Hex;
  jrt::testing::JavaOracle oracle("java",
                                  std::string(REPO_ROOT) + "/tests/games/java/GamesOracle.java");
  static constexpr std::string_view kBlanks[] = {" ", "\t", "\n", "\v", "\f", "\r"};
  // The zero byte needs its length spelled out, since a view made from the bare literal would end
  // before it and be empty.
  static constexpr std::string_view kOthers[] = {
      "\u0085", "\u00a0", "\u2028",    std::string_view("\0", 1),
      "\001",   "\037",   "\034",      "\177",
      "a",      "K",      "8",         "/",
      "-",      "\u00e9", "\U0001f600"};
  // The fixed seed makes a failure repeat. The generator's numbers are set by the C++ standard and
  // are reduced here with a plain remainder, so each standard library builds the same texts.
  std::mt19937_64 rng(99);
  std::vector<std::string> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 5000; i++) {
    std::string text;
    const int length = static_cast<int>(rng() % 10);
    // A tenth of the texts are blanks only.
    const bool blanksOnly = rng() % 10 == 0;
    for (int k = 0; k < length; k++) {
      if (blanksOnly || rng() % 2 == 0)
        text += kBlanks[rng() % std::size(kBlanks)];
      else
        text += kOthers[rng() % std::size(kOthers)];
    }
    // Hex keeps the line ends, blanks and zero bytes of a text from mixing with the request around
    // it.
    requests.push_back("splitws " + Hex(text));
    texts.push_back(std::move(text));
  }
  const std::vector<std::string> java = oracle.Ask(requests);
  // Checked before the answers are indexed, so a Java program that did not run is reported as
  // such.
  ASSERT_EQ(oracle.error(), "");
  int differences = 0;
  // Stops after five differences, as one wrong rule would otherwise fail on a large share of the
  // 5000 texts.
  for (size_t k = 0; k < texts.size() && differences < 5; k++) {
    const std::vector<std::string> fields = splitWS(texts[k]);
    // Written in the form the answers use: the number of fields, then each field in hex.
    std::string ours = std::to_string(fields.size());
    for (const std::string& f : fields)
      ours += " " + Hex(f);
    if (ours != java[k]) {
      differences++;
      ADD_FAILURE() << "text " << Hex(texts[k]) << "\n java: " << java[k] << "\n ours: " << ours;
    }
  }
}

}  // namespace
}  // namespace palimbrosa::games
