// The chess engine on one core: nodes a second of level 11 from the start, Kiwipete and
// Position 3 (goal 1,500,000 or more); how long a decision takes on the real clock at levels 1,
// 6 and 11 against its budget (goal: p99 within the budget plus 5 ms); and the top levels' match
// against the level two below (goal: 70 % or more), as the levels test plays the lower ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/games/chess_openings.h"
#include "games/chess_engine.h"
#include "games/roster.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa::games;
namespace wire = palimbrosa::wire;
using Clock = std::chrono::steady_clock;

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
    std::printf("level %2d: budget %lld ms, %zu decisions, p99 %+.1f ms past it (goal +5)\n", level,
                static_cast<long long>(budget), over.size(), over[over.size() * 99 / 100]);
  }
}

void TopLevels() {
  for (int level = 9; level <= 11; level++) {
    std::vector<double> results(20);
    palimbrosa::games::testing::OnTwoCores(20, [&](int g) {
      using palimbrosa::games::testing::BotMover;
      using palimbrosa::games::testing::PlayOut;
      const auto strong = BotMover(level, 4'000'000, 100 * level + g);
      const auto weak = BotMover(level - 2, 4'000'000, 100 * level + g + 50);
      const Pos start = *PosFromFEN(palimbrosa::games::testing::kOpenings[g / 2].fen);
      results[static_cast<size_t>(g)] =
          g % 2 == 0 ? PlayOut(start, strong, weak) : 1 - PlayOut(start, weak, strong);
    });
    double points = 0;
    for (double r : results)
      points += r;
    std::printf("level %d against %d: %.0f %% of 20 games (goal 70 %%)\n", level, level - 2,
                points * 5);
  }
}

}  // namespace

int main() {
  NodesPerSecond();
  DecisionTimes();
  TopLevels();
}
