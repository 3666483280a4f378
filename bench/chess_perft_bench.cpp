// Chess move generation on one core: perft of the start position to depth 6 and of Kiwipete to
// depth 5 with the fast legal-move filter, then with the plain method (make every move, find the
// king again) in the same run, and the ratio of the two. Every count of the published tables is
// checked; a difference fails the run. Perft on lists kept per ply, once they have room, must
// allocate nothing, and a rule-book move with one view after it should take 50 us or less.
// Goal: 20 M nodes/s or more with the fast filter.
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "../tests/counting_new.h"
#include "../tests/games/chess_plain_moves.h"
#include "games/chess_position.h"
#include "games/chess_rules.h"

namespace {

using namespace palimbrosa::games;
using palimbrosa::games::testing::Perft;
using palimbrosa::games::testing::PlainLegal;

struct Row {
  std::string_view fen;
  int depth;
  int64_t count;
};

constexpr Row kRows[] = {
    {kStartFEN, 6, 119'060'324},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5, 193'690'690},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6, 11'030'083},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 5, 15'833'292},
    {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 5, 89'941'194},
    {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 5, 164'075'551},
};

void FastLegal(const Pos& p, MoveList& out) {
  p.Legal(out);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs one perft and reports its rate; false when the count differs from the table.
template <typename LegalFn>
bool Run(const char* label, const Row& row, LegalFn legal, double* rate) {
  const Pos p = *PosFromFEN(row.fen);
  MoveList lists[8];
  // Room for the most crowded position at every ply, as a search keeps its lists warm; from
  // here on the perft must not allocate.
  for (MoveList& list : lists) {
    for (int i = 0; i < 256; i++)
      list.push_back(0);
    list.clear();
  }
  const long allocsBefore = palimbrosa::testing::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  const int64_t n = Perft(p, row.depth, lists, legal);
  const double s = Seconds(std::chrono::steady_clock::now() - start);
  const long allocs = palimbrosa::testing::AllocationCount() - allocsBefore;
  *rate = static_cast<double>(n) / s;
  std::printf("%-6s d%d %-40.40s %12lld nodes %7.2f s %6.1f M nodes/s allocs %ld\n", label,
              row.depth, row.fen.data(), static_cast<long long>(n), s, *rate / 1e6, allocs);
  bool ok = true;
  if (n != row.count) {
    std::printf("  FAIL: expected %lld\n", static_cast<long long>(row.count));
    ok = false;
  }
  if (allocs != 0) {
    std::printf("  FAIL: %ld allocations after the first node\n", allocs);
    ok = false;
  }
  return ok;
}

// A rule-book move and one view, averaged over a scripted opening played many times.
double ActAndViewMicros() {
  constexpr std::string_view kMoves[] = {"e2e4", "e7e5", "g1f3", "b8c6", "f1c4", "f8c5",
                                         "d2d3", "d7d6", "b1c3", "g8f6", "e1g1", "e8g8"};
  constexpr int kGames = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int g = 0; g < kGames; g++) {
    auto game = NewChess(10, 0, 0);
    int64_t now = 0;
    for (size_t i = 0; i < std::size(kMoves); i++) {
      palimbrosa::wire::Object a;
      a["k"] = "m";
      a["u"] = std::string(kMoves[i]);
      if (!game->Act(static_cast<int>(i % 2), a, now += 100).empty()) return -1;
      const auto view = game->View(-1, now);
      if (view.empty()) return -1;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start) * 1e6 /
         (kGames * static_cast<double>(std::size(kMoves)));
}

}  // namespace

int main() {
  bool ok = true;
  double fastStart = 0, fastKiwi = 0, plainStart = 0, plainKiwi = 0, rate = 0;
  ok &= Run("fast", kRows[0], FastLegal, &fastStart);
  ok &= Run("fast", kRows[1], FastLegal, &fastKiwi);
  ok &= Run("plain", kRows[0], PlainLegal, &plainStart);
  ok &= Run("plain", kRows[1], PlainLegal, &plainKiwi);
  std::printf("fast / plain: start %.2f, Kiwipete %.2f\n", fastStart / plainStart,
              fastKiwi / plainKiwi);
  for (size_t i = 2; i < std::size(kRows); i++)
    ok &= Run("fast", kRows[i], FastLegal, &rate);
  const double goal = 20e6;
  if (fastStart < goal || fastKiwi < goal) {
    std::printf("FAIL: below %.0f M nodes/s\n", goal / 1e6);
    ok = false;
  }
  const double actMicros = ActAndViewMicros();
  std::printf("Act and View per move: %.2f us (goal 50)\n", actMicros);
  if (actMicros < 0 || actMicros > 50) ok = false;
  return ok ? 0 : 1;
}
