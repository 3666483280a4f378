// The scoreboard's hot paths on a full board (96 players, 600 events): storing one more event
// (which evicts a player and forgets the oldest event), the ranking, the ranking with every
// entry's shared rank as the games picture's "board" counts it, and cutting the board into pieces
// of 9000 UTF-16 units for a newcomer. Reports the median and 99th percentile of each (in µs).
// Goals: add p99 under 20 µs, chunks(9000) under 2 ms.
//
// Across namespaces: a hosting App (its games task, party host and real sockets) in one
// namespace, its hub's board filled with 600 events directly, and newcomer phones one after
// another in a second namespace. Each phone says hello to the party, says hi to the games, asks
// the board of the host's answer ("sbq") and reads the "sb" pieces; the time from its hello to
// the last piece, with the board whole, is reported (median, 99th percentile, max in ms; goal:
// under 1 s). With --benchmark_repetitions each run is a lab of its own and the pooled figures
// cover every run so far.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "../tests/app/peer.h"
#include "../tests/games/hub_probe.h"
#include "../tests/netpair.h"
#include "../tests/party_e2e/gamephone.h"
#include "app/games/games.h"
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

// With --benchmark_repetitions, the pooled figures cover every run so far.
void BM_AddOnAFullBoard(benchmark::State& state) {
  static std::vector<double> pooled;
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
  pooled.insert(pooled.end(), us.begin(), us.end());
  report(state, "add", us);
  report(state, "pooled_add", pooled);
  state.counters["add_goal_met"] = pct(us, 99) < 20 ? 1 : 0;
  state.counters["pooled_add_goal_met"] = pct(pooled, 99) < 20 ? 1 : 0;
  if (pct(pooled, 99) >= 20) state.SkipWithError("add p99 over its goal of 20 us");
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
  if (pct(us, 99) >= 2000) state.SkipWithError("chunks(9000) p99 over its goal of 2 ms");
  state.counters["pieces"] = static_cast<double>(pieces);
}
BENCHMARK(BM_ChunksOf9000)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Phones per run: they all dial from one address, of which the host keeps only a few lines at
// once, and a closed phone's line is not let go of at once.
constexpr int kNewcomers = 5;
constexpr double kBoardGoalMs = 1000;

// A hosting App whose games task runs without ticks: only the steps posted to it.
struct BoardHost {
  BoardHost() {
    pc.app->games().setPace([](std::stop_token st, int64_t) {
      std::promise<void> never;
      std::stop_callback wake(st, [&] { never.set_value(); });
      never.get_future().wait();
      return false;
    });
    pc.app->games().start();
    port = pc.host(false);
  }
  // Runs fn on the games task and waits for it; false when the task did not run it.
  bool onTask(const std::function<void(Hub&)>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    app::Games& g = pc.app->games();
    if (!g.post([&g, fn, done] {
          if (g.hub() != nullptr) fn(*g.hub());
          done->set_value();
        }))
      return false;
    return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  app::testing::Peer pc{"pc-00000000000000aa", "Host"};
  int port = 0;
};

// The ms from the newcomer's hello to its holding the whole board, or why it did not.
std::optional<double> boardReaches(const std::string& ns, const std::string& ip, int port,
                                   const std::string& hostId, const std::string& id,
                                   std::string& why) {
  const auto hello = Clock::now();
  e2e::GamePhone phone(ns, ip, port, id, "Newcomer", true);
  if (!phone.ok() || !phone.next("welcome")) {
    why = id + " did not join the party";
    return std::nullopt;
  }
  phone.say(
      {{"type", "cmd_game"}, {"g", wire::Object{{"k", "hi"}, {"gv", 1}, {"nm", id}, {"sb", 1}}}});
  // The board is asked of the first answer that can share it, as the phone app does.
  if (!phone.gameFrom(hostId, "hi", true)) {
    why = id + " had no answer to its hi";
    return std::nullopt;
  }
  phone.say({{"type", "cmd_game"}, {"to", wire::List{hostId}}, {"g", wire::Object{{"k", "sbq"}}}});
  size_t events = 0;
  int pieces = 0;
  for (int of = 1; pieces < of; ++pieces) {
    const auto m = phone.gameFrom(hostId, "sb", false, std::chrono::seconds(5));
    if (!m) {
      why = id + " got " + std::to_string(pieces) + " of the board's pieces";
      return std::nullopt;
    }
    const wire::Object* g = wire::OptObject(&*m, "g");
    of = wire::OptInt(g, "of", 0);
    if (const wire::List* ev = wire::OptArray(g, "ev")) events += ev->size();
  }
  const auto whole = Clock::now();
  if (events != kScoreMaxEvents) {
    why =
        id + " got " + std::to_string(events) + " events in " + std::to_string(pieces) + " pieces";
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(whole - hello).count();
}

// Each newcomer's ms from hello to the whole board, or why the lab could not run.
std::vector<double> newcomersBoards(std::string& why) {
  palimbrosa::testing::NetPair net("gsb");
  if (!net.ok()) {
    why = "no network namespaces (root and ip(8) are needed)";
    return {};
  }
  // Every socket and thread of the host lives in the first namespace.
  std::unique_ptr<BoardHost> host;
  palimbrosa::testing::RunInNetns(net.ns(0), [&] { host = std::make_unique<BoardHost>(); });
  if (host->port <= 0) {
    why = "the party did not start";
    return {};
  }
  size_t seeded = 0;
  if (!host->onTask([&](Hub& h) {
        HubProbe::scores(h) = fullBoard();
        seeded = HubProbe::scores(h).Events();
      }) ||
      seeded != kScoreMaxEvents) {
    why = "the host's board could not be filled";
    return {};
  }
  std::vector<double> ms;
  for (int i = 0; i < kNewcomers; ++i) {
    const std::optional<double> t = boardReaches(net.ns(1), net.ip(0), host->port, host->pc.me,
                                                 "ph-new" + std::to_string(i), why);
    if (!t) return {};
    ms.push_back(*t);
  }
  return ms;
}

void BM_AFullBoardReachesANewcomerPhone(benchmark::State& state) {
  static std::vector<double> pooled;
  std::vector<double> ms;
  std::string why;
  for (auto _ : state) {
    ms = newcomersBoards(why);
    if (ms.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  pooled.insert(pooled.end(), ms.begin(), ms.end());
  const auto give = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name + "p50_ms"] = pct(v, 50);
    state.counters[name + "p99_ms"] = pct(v, 99);
    state.counters[name + "max_ms"] = pct(v, 100);
  };
  give("", ms);
  give("pooled_", pooled);
  state.counters["pooled_phones"] = static_cast<double>(pooled.size());
  std::printf(
      "  %zu newcomers: p50 %.2f ms, max %.2f ms; pooled %zu: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (goal under %.0f ms: %s)\n",
      ms.size(), pct(ms, 50), pct(ms, 100), pooled.size(), pct(pooled, 50), pct(pooled, 99),
      pct(pooled, 100), kBoardGoalMs, pct(pooled, 100) < kBoardGoalMs ? "met" : "missed");
}
BENCHMARK(BM_AFullBoardReachesANewcomerPhone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::games
