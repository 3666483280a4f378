#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "../mutate.h"
#include "chess_plain_moves.h"
#include "games/chess_position.h"
#include "games/chess_rules.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// Mutated FENs: every position read has one king a side, the plain method's legal moves, a FEN
// that reads back to itself, and notation that names its moves; the sanitizers watch the rest.
TEST(ChessFuzz, MutatedFENs) {
  const char* const pieces[] = {"/",  "8",        "9",           "0", "K",    "k",  "P",
                                "p",  "Q",        " ",           "-", "KQkq", "e3", "d6",
                                "\t", "\xc2\xa0", "-2147483649", "w", "b"};
  const std::string seeds[] = {
      std::string(kStartFEN),
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1",
      "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1",
      "8/PPPPPPPP/8/k7/8/8/pppppppp/7K w - - 0 1",
  };
  std::mt19937 rng(99);
  int read = 0;
  for (int i = 0; i < 20'000; i++) {
    const std::string fen = palimbrosa::testing::Mutate(seeds[i % std::size(seeds)], rng, pieces);
    const std::optional<Pos> p = PosFromFEN(fen);
    if (!p) continue;
    read++;
    ASSERT_EQ(std::count(p->B.begin(), p->B.end(), kKing), 1) << fen;
    ASSERT_EQ(std::count(p->B.begin(), p->B.end(), kBlack + kKing), 1) << fen;
    MoveList fast, plain;
    p->Legal(fast);
    testing::PlainLegal(*p, plain);
    ASSERT_TRUE(std::equal(fast.begin(), fast.end(), plain.begin(), plain.end())) << fen;
    ASSERT_EQ(PosFromFEN(p->FEN())->FEN(), p->FEN()) << fen;
    for (int i = 0; i < fast.size(); i += 7) {  // a sample keeps the run short
      ASSERT_EQ(p->ParseUCI(uciOf(fast[i])), fast[i]) << fen;
      ASSERT_FALSE(p->SAN(fast[i]).empty());
    }
    p->Key();
  }
  EXPECT_GT(read, 1000);  // the mutants reach past the reader
}

// Mutated action objects against a game in progress: whatever arrives is taken or refused with a
// word, and a refusal changes nothing.
TEST(ChessFuzz, MutatedActions) {
  const char* const pieces[] = {"\"k\"",      "\"m\"", "\"u\"", "\"draw\"", "\"nodraw\"",
                                "\"resign\"", "e7e5",  "e8q",   ":",        ",",
                                "{",          "}",     "null",  "1"};
  const std::string seeds[] = {R"({"k":"m","u":"e7e5"})", R"({"k":"draw"})", R"({"k":"nodraw"})",
                               R"({"k":"m","u":"g8f6"})"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20'000; i++) {
    auto game = NewChess(1, 1, 0);
    wire::Object first;
    first["k"] = "m";
    first["u"] = "e2e4";
    ASSERT_EQ(game->Act(0, first, 10), "");
    const auto action =
        wire::Decode(palimbrosa::testing::Mutate(seeds[i % std::size(seeds)], rng, pieces));
    if (!action.ok()) continue;
    const wire::Object before = game->View(-1, 20);
    const int seat = static_cast<int>(rng() % 4) - 1;
    const std::string answer = game->Act(seat, action.value(), 20);
    if (!answer.empty()) {
      EXPECT_EQ(game->View(-1, 20), before) << answer;
    }
  }
}

}  // namespace
}  // namespace palimbrosa::games
