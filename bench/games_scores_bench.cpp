// The scoreboard's hot paths on a full board (96 players, 600 events): storing one more event
// (which evicts a player and forgets the oldest event), the ranking, the ranking with every
// entry's shared rank as the games picture's "board" counts it, and cutting the board into pieces
// of 9000 UTF-16 units for a newcomer. Reports the median and 99th percentile of each (in µs).
// Goals: add p99 under 20 µs, chunks(9000) under 2 ms.
//
// Not measured here: the road across namespaces (a 600-event board reaching a newcomer phone
// after its hello), which the whole-program tests drive with a board of one event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "games/scores.h"
#include "wire/value.h"

namespace palimbrosa::games {
namespace {

using Clock = std::chrono::steady_clock;

// The value below which pct per cent of the samples lie; 0 for none.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

// Event n of a four-seat game between players drawn from a pool of `pool` ids.
wire::Object event(int n, int pool) {
  wire::List rows;
  for (int seat = 0; seat < 4; ++seat) {
    const int p = (n * 7 + seat * 13) % pool;
    rows.emplace_back(wire::List{"ph-player-" + std::to_string(p), "Player " + std::to_string(p),
                                 seat == 0 ? "w" : "l"});
  }
  return {{"id", "tbl" + std::to_string(n) + ".1"},
          {"gm", "dominoes"},
          {"tb", "tbl" + std::to_string(n)},
          {"r", std::move(rows)}};
}

// 600 events among 96 players.
Scores fullBoard() {
  Scores s;
  for (int n = 0; s.Events() < kScoreMaxEvents; ++n)
    s.add(event(n, static_cast<int>(kScoreMaxPlayers)));
  return s;
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& us) {
  state.counters[name + "_p50_us"] = pct(us, 50);
  state.counters[name + "_p99_us"] = pct(us, 99);
}

void BM_AddOnAFullBoard(benchmark::State& state) {
  Scores s = fullBoard();
  std::vector<double> us;
  int n = 100000;
  for (auto _ : state) {
    // New players keep coming, so every add evicts and forgets the oldest event.
    const wire::Object e = event(n++, 1000);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.add(e));
    us.push_back(micros(t0, Clock::now()));
  }
  report(state, "add", us);
  state.counters["add_goal_met"] = pct(us, 99) < 20 ? 1 : 0;
  state.counters["players"] = static_cast<double>(s.Players());
}
BENCHMARK(BM_AddOnAFullBoard)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_RankingAndThePicturesRanks(benchmark::State& state) {
  const Scores s = fullBoard();
  std::vector<double> ranking, board;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::vector<const ScoreEntry*> ranked = s.Ranking();
    const auto t1 = Clock::now();
    int sum = 0;
    for (const ScoreEntry* e : ranked)
      sum += s.Rank(e->ID);
    benchmark::DoNotOptimize(sum);
    const auto t2 = Clock::now();
    ranking.push_back(micros(t0, t1));
    board.push_back(micros(t0, t2));
  }
  report(state, "ranking", ranking);
  report(state, "board", board);
}
BENCHMARK(BM_RankingAndThePicturesRanks)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ChunksOf9000(benchmark::State& state) {
  const Scores s = fullBoard();
  std::vector<double> us;
  size_t pieces = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::vector<wire::List> p = s.chunks(9000);
    us.push_back(micros(t0, Clock::now()));
    pieces = p.size();
  }
  report(state, "chunks", us);
  state.counters["chunks_goal_met"] = pct(us, 99) < 2000 ? 1 : 0;
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_ChunksOf9000)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::games
