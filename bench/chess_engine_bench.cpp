// The chess engine: nodes a second of level 11 on one core from the start, Kiwipete and
// Position 3 (goal 1,500,000 or more each); how long a decision takes on the real clock at
// levels 1, 6 and 11 against its budget (goal: p99 within the budget plus 5 ms); and the ladder
// at real speed: every level from 3 to 11 against the level two below, and 2 against 1, each
// pair playing the ten openings with both colours, every bot on the real clock (goal: 70 % of
// the points or more). An even pair reaches 14 of 20 points by luck about one time in seventeen
// (fewer with draws), so a pair that holds it is stronger. Any goal missed fails the run.
// Options: --ladder=LOW-HIGH plays only those upper levels, --no-ladder none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../tests/games/chess_openings.h"
#include "games/chess_engine.h"
#include "games/roster.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa::games;
namespace wire = palimbrosa::wire;
using Clock = std::chrono::steady_clock;

int failures = 0;

void check(bool held, const char* what) {
  if (held) return;
  ++failures;
  std::printf("  MISSED: %s\n", what);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void NodesPerSecond() {
  const char* fens[] = {std::string_view(kStartFEN).data(),
                        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
                        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1"};
  const char* names[] = {"start", "Kiwipete", "Position 3"};
  for (int i = 0; i < 3; i++) {
    const Pos p = *PosFromFEN(fens[i]);
    const Thinking th;
    const int64_t budgetMs = 3000;
    const auto t0 = Clock::now();
    chessAI ai(th.NowNs() + budgetMs * 1'000'000, 12, true, th, Thinking::NodeCap(budgetMs));
    JavaRand rand(1);
    ai.best(p, nullptr, 16, 0, rand);
    const double s = Ms(Clock::now() - t0) / 1000;
    std::printf("%-11s level 11: %lld nodes in %.2f s to depth %d: %.0f nodes/s (goal 1500000)\n",
                names[i], static_cast<long long>(ai.nodes), s, ai.depthDone, ai.nodes / s);
    check(ai.nodes / s >= 1.5e6, "nodes a second");
  }
}

void DecisionTimes() {
  for (int level : {1, 6, 11}) {
    std::vector<double> over;
    const int64_t budget = chessLevel(level).budgetMs;
    for (int g = 0; g < (level == 11 ? 4 : 10); g++) {
      Pos p = *PosFromFEN(palimbrosa::games::testing::kOpenings[g % 10].fen);
      for (int ply = 0; ply < 8 && !p.Legal().empty(); ply++) {
        JavaRand rand(g * 100 + ply);
        const wire::Object view{{"draw", -1}, {"tc", 0}};
        const auto t0 = Clock::now();
        const auto a = botChess(&view, p.Side, BotAtLevel(level), rand, &p, nullptr, Thinking{});
        over.push_back(Ms(Clock::now() - t0) - static_cast<double>(budget));
        const int m = a ? p.ParseUCI(wire::OptString(&*a, "u", "")) : -1;
        if (m < 0) break;
        p = p.Make(m);
      }
    }
    std::sort(over.begin(), over.end());
    const double p99 = over[over.size() * 99 / 100];
    std::printf("level %2d: budget %lld ms, %zu decisions, p99 %+.1f ms past it (goal +5)\n", level,
                static_cast<long long>(budget), over.size(), p99);
    check(p99 <= 5, "decision time");
  }
}

void Ladder(int low, int high) {
  using palimbrosa::games::testing::kOpenings;
  constexpr int kGames = 2 * static_cast<int>(std::size(kOpenings));
  struct Pair {
    int strong, weak;
  };
  std::vector<Pair> pairs;
  for (int level = std::max(low, 2); level <= high; level++)
    pairs.push_back({level, level == 2 ? 1 : level - 2});
  // Every game of every pair at once, the longest (the top levels') first.
  std::vector<double> results(pairs.size() * kGames);
  const auto t0 = Clock::now();
  palimbrosa::games::testing::OnCores(static_cast<int>(results.size()), [&](int i) {
    const Pair pair = pairs[pairs.size() - 1 - static_cast<size_t>(i / kGames)];
    const int g = i % kGames;
    const int64_t seed = 1000 * pair.strong + g;
    const auto strong = palimbrosa::games::testing::RealSpeedMover(pair.strong, seed);
    const auto weak = palimbrosa::games::testing::RealSpeedMover(pair.weak, seed + 500);
    const Pos start = *PosFromFEN(kOpenings[g / 2].fen);
    results[static_cast<size_t>(i)] =
        g % 2 == 0 ? palimbrosa::games::testing::PlayOut(start, strong, weak)
                   : 1 - palimbrosa::games::testing::PlayOut(start, weak, strong);
  });
  for (size_t k = 0; k < pairs.size(); k++) {
    const Pair pair = pairs[pairs.size() - 1 - k];
    double points = 0;
    for (int g = 0; g < kGames; g++)
      points += results[k * kGames + static_cast<size_t>(g)];
    std::printf("level %2d against %2d at real speed: %.1f of %d points, %.0f %% (goal 70 %%)\n",
                pair.strong, pair.weak, points, kGames, 100 * points / kGames);
    check(points >= 0.7 * kGames, "the ladder");
  }
  std::printf("ladder: %.0f s\n", Ms(Clock::now() - t0) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int low = 2;
  int high = 11;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--no-ladder") == 0) {
      high = 0;
    } else if (std::sscanf(argv[i], "--ladder=%d-%d", &low, &high) != 2) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  NodesPerSecond();
  DecisionTimes();
  if (high > 0) Ladder(low, high);
  if (failures == 0) return 0;
  std::printf("%d goal(s) missed\n", failures);
  return 1;
}
