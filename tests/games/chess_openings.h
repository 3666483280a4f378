// Ten named openings, a few moves in, for the chess tests that play whole games: every game of a
// match starts from one of them with each colour.
#pragma once

#include <string_view>

namespace palimbrosa::games::testing {

struct Opening {
  std::string_view name, fen;
};

inline constexpr Opening kOpenings[] = {
    {"Ruy Lopez", "r1bqkbnr/pppp1ppp/2n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3"},
    {"Italian", "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3"},
    {"Sicilian", "rnbqkbnr/pp1ppppp/8/2p5/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2"},
    {"French", "rnbqkbnr/ppp2ppp/4p3/3p4/3PP3/8/PPP2PPP/RNBQKBNR w KQkq - 0 3"},
    {"Caro-Kann", "rnbqkbnr/pp2pppp/2p5/3p4/3PP3/8/PPP2PPP/RNBQKBNR w KQkq - 0 3"},
    {"Queen's Gambit", "rnbqkbnr/ppp1pppp/8/3p4/2PP4/8/PP2PPPP/RNBQKBNR b KQkq - 0 2"},
    {"King's Indian", "rnbqkb1r/pppppp1p/5np1/8/2PP4/8/PP2PPPP/RNBQKBNR w KQkq - 0 3"},
    {"English", "rnbqkbnr/pppppppp/8/8/2P5/8/PP1PPPPP/RNBQKBNR b KQkq - 0 1"},
    {"Scandinavian", "rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2"},
    {"King's Gambit", "rnbqkbnr/pppp1ppp/8/4p3/4PP2/8/PPPP2PP/RNBQKBNR b KQkq - 0 2"},
};

}  // namespace palimbrosa::games::testing

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "games/chess_engine.h"
#include "games/roster.h"
#include "wire/codec.h"

namespace palimbrosa::games::testing {

using Seen = std::map<std::string, int>;
using Mover = std::function<std::string(const Pos&, const Seen&)>;

// A game from the position to its end by the rules, or to maxPlies, when a score of 300 or more
// for one side counts as its win: 1 white wins, 0 black wins, 0.5 a draw. An illegal move loses.
inline double PlayOut(Pos p, const Mover& white, const Mover& black, int maxPlies = 200) {
  Seen seen{{p.Key(), 1}};
  for (int ply = 0; ply < maxPlies; ply++) {
    if (p.Legal().empty()) return p.InCheck() ? (p.Side == 0 ? 0.0 : 1.0) : 0.5;
    if (p.Half >= 100 || p.deadPosition()) return 0.5;
    const int m = p.ParseUCI(p.Side == 0 ? white(p, seen) : black(p, seen));
    if (m < 0) return p.Side == 0 ? 0.0 : 1.0;
    p = p.Make(m);
    if (++seen[p.Key()] >= 3) return 0.5;
  }
  const int e = eval(p);
  return e >= 300 ? 1.0 : e <= -300 ? 0.0 : 0.5;
}

// The team bot of that level, thinking on a clock that moves stepNs a read, each decision seeded
// by the next of seed's numbers.
inline Mover BotMover(int level, int64_t stepNs, int64_t seed) {
  auto next = std::make_shared<int64_t>(seed);
  return [level, stepNs, next](const Pos& p, const Seen& seen) {
    CountingThinkClock clock(stepNs);
    const Thinking th{&clock, nullptr};
    JavaRand rand((*next)++ * 7919);
    const wire::Object view{{"draw", -1}, {"tc", 0}};
    const std::optional<wire::Object> a =
        botChess(&view, p.Side, BotAtLevel(level), rand, &p, &seen, th);
    return a ? wire::OptString(&*a, "u", "") : std::string();
  };
}

// The team bot of that level on the real clock, each decision seeded by the next of seed's.
inline Mover RealSpeedMover(int level, int64_t seed) {
  auto next = std::make_shared<int64_t>(seed);
  return [level, next](const Pos& p, const Seen& seen) {
    JavaRand rand((*next)++ * 7919);
    const wire::Object view{{"draw", -1}, {"tc", 0}};
    const std::optional<wire::Object> a =
        botChess(&view, p.Side, BotAtLevel(level), rand, &p, &seen, Thinking{});
    return a ? wire::OptString(&*a, "u", "") : std::string();
  };
}

// Runs job(0..n-1) on as many threads as the machine has cores, at most n.
inline void OnCores(int n, const std::function<void(int)>& job) {
  std::atomic<int> next{0};
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, n);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;)
        job(i);
    });
  for (std::thread& t : pool)
    t.join();
}

// Runs job(0..n-1) on two threads.
inline void OnTwoCores(int n, const std::function<void(int)>& job) {
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i; (i = next++) < n;)
      job(i);
  };
  std::thread other(worker);
  worker();
  other.join();
}

}  // namespace palimbrosa::games::testing
