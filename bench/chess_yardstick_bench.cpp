// The chess bots against an outside yardstick: Debian's stockfish held at fixed strength settings
// (its "Skill Level", one thread, 16 MB of hash, 100 ms a move), every bot on the real clock as at
// a table. Each row of the table plays the ten openings with both colours, every game of every
// row at once, one game a core; a game still going after 160 plies goes to the side our
// evaluation puts 300 centipawns ahead, else it is drawn. A row fails the run when the level
// scores less than its goal against its setting, or when stockfish cannot be run.
// Options: --rows=A-B plays only rows A to B (counted from 1), --list prints the table.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/games/chess_openings.h"
#include "../tests/games/uci_reference.h"
#include "games/chess_engine.h"

namespace {

using namespace palimbrosa::games;
using Clock = std::chrono::steady_clock;

struct Row {
  int level;
  int skill;          // stockfish's "Skill Level", 0 to 20
  const char* limit;  // the words after "go" for each of its moves
  double goal;        // the least share of the points the level must take; below 0 none
};

// The goals sit 30 points or more under the shares measured when they were set (the README's
// table), where 20 games give a standard error of about 11 points: a level that kept its
// strength misses one by luck in at most a few runs in a hundred. Rows without a goal place the
// level on the yardstick only.
const Row kRows[] = {
    {1, 0, "depth 1", -1},        {3, 0, "depth 1", -1},        {5, 0, "movetime 100", 0.15},
    {7, 0, "movetime 100", 0.6},  {7, 5, "movetime 100", -1},   {9, 5, "movetime 100", 0.3},
    {11, 5, "movetime 100", 0.6}, {11, 10, "movetime 100", -1},
};

constexpr int kGames = 2 * static_cast<int>(std::size(testing::kOpenings));
constexpr int kMaxPlies = 160;

std::string Goal(const Row& row) {
  return row.goal < 0 ? "no goal"
                      : "goal " + std::to_string(static_cast<int>(100 * row.goal)) + " %";
}

// One game of the row from the opening, the bot white on even games; the bot's points.
double PlayGame(const Row& row, int rowNo, int g) {
  testing::Reference ref;
  if (!ref.ok()) return -1;
  ref.option("Skill Level", std::to_string(row.skill));
  const testing::Mover bot = testing::RealSpeedMover(row.level, 7000 * rowNo + g);
  const testing::Mover yardstick = [&ref, &row](const Pos& p, const testing::Seen&) {
    return ref.search(p.FEN(), row.limit).first;
  };
  const Pos start = *PosFromFEN(testing::kOpenings[g / 2].fen);
  return g % 2 == 0 ? testing::PlayOut(start, bot, yardstick, kMaxPlies)
                    : 1 - testing::PlayOut(start, yardstick, bot, kMaxPlies);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int last = static_cast<int>(std::size(kRows));
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--list") == 0) {
      for (size_t r = 0; r < std::size(kRows); r++)
        std::printf("%zu: level %d against skill %d, go %s, %s\n", r + 1, kRows[r].level,
                    kRows[r].skill, kRows[r].limit, Goal(kRows[r]).c_str());
      return 0;
    }
    if (std::sscanf(argv[i], "--rows=%d-%d", &first, &last) != 2 || first < 1 ||
        last > static_cast<int>(std::size(kRows)) || first > last) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!testing::Reference().ok()) {
    std::printf("stockfish is missing: scripts/setup.sh installs it\n");
    return 1;
  }
  const int rows = last - first + 1;
  std::vector<double> points(static_cast<size_t>(rows * kGames));
  const auto t0 = Clock::now();
  // The top levels' games take longest: they go first.
  std::vector<int> order(points.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return kRows[first - 1 + a / kGames].level > kRows[first - 1 + b / kGames].level;
  });
  testing::OnCores(static_cast<int>(order.size()), [&](int i) {
    const int k = order[static_cast<size_t>(i)];
    const int r = first - 1 + k / kGames;
    points[static_cast<size_t>(k)] = PlayGame(kRows[r], r + 1, k % kGames);
  });
  int missed = 0;
  for (int k = 0; k < rows; k++) {
    const Row& row = kRows[first - 1 + k];
    double sum = 0;
    bool played = true;
    for (int g = 0; g < kGames; g++) {
      const double p = points[static_cast<size_t>(k * kGames + g)];
      played = played && p >= 0;
      sum += p;
    }
    const bool held = played && sum >= row.goal * kGames;
    std::printf(
        "level %2d against stockfish skill %2d, go %-12s: %4.1f of %d points, %3.0f %% (%s)%s\n",
        row.level, row.skill, row.limit, sum, kGames, 100 * sum / kGames, Goal(row).c_str(),
        held ? "" : "  MISSED");
    missed += held ? 0 : 1;
  }
  std::printf("yardstick: %.0f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  if (missed == 0) return 0;
  std::printf("%d row(s) missed\n", missed);
  return 1;
}
