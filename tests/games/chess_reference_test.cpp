// The chess engine against the outside: published tactics, and an independent engine (Debian's
// stockfish, installed for the tests only, spoken to over a pipe and never linked) that confirms
// every tactics row, checks that every move the bots choose is legal, and plays the levels.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chess_openings.h"
#include "games/chess_engine.h"
#include "games/roster.h"
#include "uci_reference.h"

namespace palimbrosa::games {
namespace chess_reference_test {

using testing::Reference;

constexpr int64_t kMs = 1'000'000;

struct Row {
  std::string fen, id;
  std::vector<std::string> bm;  // SAN, without check marks
  int mate = 0;                 // "dm": mate in that many moves
};

std::string Bare(std::string san) {
  while (!san.empty() && (san.back() == '+' || san.back() == '#'))
    san.pop_back();
  return san;
}

std::vector<Row> Fixture() {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/fixtures/chess_tactics.epd");
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Row r;
    for (int i = 0; i < 4; i++) {
      std::string field;
      f >> field;
      r.fen += (i ? " " : "") + field;
    }
    r.fen += " 0 1";
    std::string rest;
    std::getline(f, rest);
    std::istringstream ops(rest);
    for (std::string op; std::getline(ops, op, ';');) {
      std::istringstream o(op);
      std::string code;
      o >> code;
      if (code == "bm") {
        for (std::string san; o >> san;)
          r.bm.push_back(Bare(san));
      } else if (code == "dm") {
        o >> r.mate;
      } else if (code == "id") {
        o >> r.id;
      }
    }
    rows.push_back(r);
  }
  return rows;
}

std::string SanOf(const Pos& p, const std::string& uci) {
  const int m = p.ParseUCI(uci);
  return m < 0 ? "?" + uci : Bare(p.SAN(m));
}

bool Listed(const std::vector<std::string>& bm, const std::string& san) {
  return std::find(bm.begin(), bm.end(), san) != bm.end();
}

TEST(ChessReference, EveryTacticsRowIsConfirmedByTheReference) {
  Reference ref;
  ASSERT_TRUE(ref.ok()) << "stockfish is missing: scripts/setup.sh installs it";
  const std::vector<Row> rows = Fixture();
  ASSERT_GE(rows.size(), 30u);
  for (const Row& r : rows) {
    const std::optional<Pos> p = PosFromFEN(r.fen);
    ASSERT_TRUE(p) << r.id;
    const auto [move, score] = ref.search(r.fen, 18);
    EXPECT_TRUE(Listed(r.bm, SanOf(*p, move)))
        << r.id << ": the reference plays " << SanOf(*p, move) << " (" << score << ")";
    if (r.mate > 0) {
      EXPECT_EQ(score, "mate " + std::to_string(r.mate)) << r.id;
    }
  }
}

// At its full budget, 1,000 nodes a counted millisecond, level 11 finds every short mate and most
// of the tactics.
TEST(ChessReference, TheStrongestLevelSolvesTheTactics) {
  const std::vector<Row> rows = Fixture();
  std::vector<std::string> played(rows.size());
  testing::OnTwoCores(static_cast<int>(rows.size()), [&](int i) {
    const Pos p = *PosFromFEN(rows[static_cast<size_t>(i)].fen);
    CountingThinkClock clock(256 * kMs / 1000);
    JavaRand rand(i + 1);
    const wire::Object view{{"draw", -1}, {"tc", 0}};
    const auto a =
        botChess(&view, p.Side, &ZeboBot(), rand, &p, nullptr, Thinking{&clock, nullptr});
    played[static_cast<size_t>(i)] = a ? SanOf(p, wire::OptString(&*a, "u", "")) : "";
  });
  int tactics = 0, solved = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    const bool ok = Listed(r.bm, played[i]);
    if (r.mate > 0 && r.mate <= 3) {
      EXPECT_TRUE(ok) << r.id << ": " << played[i] << " misses the mate in " << r.mate;
      continue;
    }
    tactics++;
    solved += ok;
    if (!ok) std::printf("%s: %s, not %s\n", r.id.c_str(), played[i].c_str(), r.bm[0].c_str());
  }
  std::printf("%d of %d tactics solved\n", solved, tactics);
  // The goal is 80 %: 28 of these 35. The misses are mostly quiet endgame moves beyond its depth.
  EXPECT_GE(solved, 28);
}

// Seeded games of every level on a fast clock: every move chosen is one the reference lists.
TEST(ChessReference, EveryMoveTheBotsChooseIsLegalForTheReference) {
  Reference ref;
  ASSERT_TRUE(ref.ok()) << "stockfish is missing: scripts/setup.sh installs it";
  int decisions = 0;
  for (int game = 0; decisions < 10000; game++) {
    const int white = game % 11 + 1, black = (game * 7 + 3) % 11 + 1;
    const testing::Mover bots[2] = {testing::BotMover(white, 1000 * kMs, game * 2),
                                    testing::BotMover(black, 1000 * kMs, game * 2 + 1)};
    const auto checked = [&](int side) {
      return [&, side](const Pos& p, const testing::Seen& seen) {
        const std::string uci = bots[side](p, seen);
        const std::vector<std::string> legal = ref.moves(p.FEN());
        EXPECT_NE(std::find(legal.begin(), legal.end(), uci), legal.end())
            << p.FEN() << ": " << uci;
        decisions++;
        return uci;
      };
    };
    const std::string_view start = testing::kOpenings[game % 10].fen;
    testing::PlayOut(*PosFromFEN(start), checked(0), checked(1), 160);
  }
}

// The levels against the reference searching one ply: the score rises with the level.
TEST(ChessReference, ScoresAgainstTheReferenceRiseWithTheLevel) {
  const int levels[] = {1, 3, 5, 7};
  double score[4] = {};
  for (int li = 0; li < 4; li++) {
    std::vector<double> results(20);
    testing::OnTwoCores(20, [&](int g) {
      Reference ref;
      ASSERT_TRUE(ref.ok());
      const testing::Mover bot = testing::BotMover(levels[li], 4 * kMs, 1000 * li + g);
      const testing::Mover depthOne = [&ref](const Pos& p, const testing::Seen&) {
        return ref.search(p.FEN(), 1).first;
      };
      const bool white = g % 2 == 0;
      const Pos start = *PosFromFEN(testing::kOpenings[g / 2].fen);
      const double r = white ? testing::PlayOut(start, bot, depthOne)
                             : 1 - testing::PlayOut(start, depthOne, bot);
      results[static_cast<size_t>(g)] = r;
    });
    for (double r : results)
      score[li] += r;
    std::printf("level %d: %.1f of 20 against depth 1\n", levels[li], score[li]);
  }
  for (int li = 1; li < 4; li++)
    EXPECT_GE(score[li], score[li - 1]) << levels[li];
  EXPECT_GE(score[3], score[0] + 0.3 * 20);
}

}  // namespace chess_reference_test
}  // namespace palimbrosa::games
