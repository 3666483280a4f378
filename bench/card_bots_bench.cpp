// The card and tile players on one core, each against its goal: the poker estimate's heads-up
// trials a second (250,000 or more); a top-level poker decision at a five-seat table, p99 20 ms
// or less; ZEBO's dominoes search on four-seat opening hands, p99 715 ms or less (its deadline
// is 705 ms); the rummy players' decisions, p99 5 ms or less; the exact deadwood of eleven
// cards, p99 200 us or less. A run over its goal fails with the figure it measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "games/card_bots.h"
#include "games/cards.h"
#include "games/dominoes_bots.h"
#include "games/dominoes_rules.h"
#include "games/hub.h"
#include "games/poker_bots.h"
#include "games/poker_rules.h"
#include "games/rand.h"
#include "games/roster.h"
#include "games/rummy_bots.h"
#include "games/rummy_rules.h"

namespace {

using namespace palimbrosa::games;
namespace wire = palimbrosa::wire;
using Clock = std::chrono::steady_clock;

double P99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, samples.size() * 99 / 100);
  return samples[at];
}

// A decision's view and the table's map, met at a seeded table.
struct Spot {
  wire::Object view;
  wire::Object all;
  int seat;
};

// Views of the seat to act through seeded games of the rule book `make` builds; every action
// from `act`.
std::vector<Spot> spotsOf(const std::function<std::unique_ptr<Rules>(Rand&)>& make, int want,
                          const std::function<std::optional<wire::Object>(const Spot&, Rand&)>& act) {
  std::vector<Spot> spots;
  for (int game = 0; static_cast<int>(spots.size()) < want; ++game) {
    JavaRand deal = NewJavaRand(4000 + game);
    auto rules = make(deal);
    JavaRand rng = NewJavaRand(game);
    int64_t now = 0;
    for (int step = 0; step < 400 && !rules->Over() && static_cast<int>(spots.size()) < want;
         ++step) {
      const int seat = rules->Turn();
      if (seat < 0) {
        now = std::max(now, rules->NextAt());
        rules->Tick(now);
        continue;
      }
      Spot s{rules->View(seat, now), *godView(*rules, rules->Seats()), seat};
      const auto a = act(s, rng);
      if (!a || !rules->Act(seat, *a, now).empty()) rules->Timeout(now);
      spots.push_back(std::move(s));
    }
  }
  return spots;
}

template <typename F>
std::vector<double> timeEach(const std::vector<Spot>& spots, F decide) {
  std::vector<double> ms;
  for (size_t i = 0; i < spots.size(); ++i) {
    JavaRand rng = NewJavaRand(static_cast<int64_t>(i) * 7919);
    const auto start = Clock::now();
    benchmark::DoNotOptimize(decide(spots[i], rng));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void report(benchmark::State& state, const char* name, const std::vector<double>& ms,
            double goalMs) {
  const double p99 = P99(ms);
  // Built by appending: GCC warns of a false overlapping copy on name + "...".
  std::string key(name);
  state.counters[key.append("_p99_ms")] = p99;
  key = name;
  state.counters[key.append("_max_ms")] = *std::max_element(ms.begin(), ms.end());
  key = name;
  if (p99 > goalMs) state.SkipWithError(key.append(" p99 over its goal").c_str());
}

void BM_EquityHeadsUp(benchmark::State& state) {
  JavaRand rng = NewJavaRand(1);
  const std::vector<int> board{4, 17, 30};
  int64_t trials = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(equity({12, 25}, board, 1, 100'000, rng));
    const double spent = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(spent);
    seconds += spent;
    trials += 100'000;
  }
  const double perSecond = static_cast<double>(trials) / seconds;
  state.counters["trials_per_s"] = perSecond;
  if (perSecond < 250'000) state.SkipWithError("fewer than 250,000 trials a second");
}
BENCHMARK(BM_EquityHeadsUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BotPokerTopLevelAgainstFour(benchmark::State& state) {
  const Bot& top = *BotAtLevel(10);
  const auto spots = spotsOf([](Rand& r) { return NewPoker(5, 1000, 10, r, 0); }, 2000,
                             [&](const Spot& s, Rand& r) { return botPoker(s.view, s.seat, &top, r); });
  for (auto _ : state) {
    report(state, "botPoker", timeEach(spots, [&](const Spot& s, Rand& r) {
             return botPoker(s.view, s.seat, &top, r);
           }), 20);
  }
}
BENCHMARK(BM_BotPokerTopLevelAgainstFour)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DominoesGodOnOpeningHands(benchmark::State& state) {
  std::vector<Spot> spots;
  for (int game = 0; game < 20; ++game) {
    JavaRand deal = NewJavaRand(700 + game);
    auto rules = NewDominoes(4, game % 2 == 0, false, 100, deal, 0);
    spots.push_back({rules->View(rules->Turn(), 0), *godView(*rules, 4), rules->Turn()});
  }
  for (auto _ : state) {
    report(state, "dominoesGod", timeEach(spots, [](const Spot& s, Rand& r) {
             return dominoesGod(s.view, s.seat, &ZeboBot(), r, s.all, Thinking{});
           }), 715);
  }
}
BENCHMARK(BM_DominoesGodOnOpeningHands)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RummyPlayers(benchmark::State& state) {
  const auto spots = spotsOf([](Rand& r) { return NewRummy(2 + 0, 500, r, 0); }, 2000,
                             [](const Spot& s, Rand& r) {
                               return s.seat == 0 ? rummyGod(s.view, s.seat, &ZeboBot(), r, s.all)
                                                  : botRummy(s.view, s.seat, BotAtLevel(8), r);
                             });
  for (auto _ : state) {
    std::vector<double> seat;
    for (int level = 1; level <= 10; ++level) {
      const Bot* bot = BotAtLevel(level);
      const auto ms = timeEach(spots, [&](const Spot& s, Rand& r) {
        return botRummy(s.view, s.seat, bot, r);
      });
      seat.insert(seat.end(), ms.begin(), ms.end());
    }
    report(state, "botRummy", seat, 5);
    report(state, "rummyGod", timeEach(spots, [](const Spot& s, Rand& r) {
             return rummyGod(s.view, s.seat, &ZeboBot(), r, s.all);
           }), 5);
  }
}
BENCHMARK(BM_RummyPlayers)->Iterations(1)->Unit(benchmark::kSecond);

void BM_DeadwoodOfEleven(benchmark::State& state) {
  JavaRand rng = NewJavaRand(11);
  std::vector<std::vector<int>> hands;
  for (int i = 0; i < 20'000; ++i) {
    // Half from the whole deck, half from five ranks, where melds overlap the most.
    std::vector<int> deck = shuffled(rng, 52);
    if (i % 2 == 1) {
      const int low = rng.NextIntN(13);
      std::erase_if(deck, [&](int c) { return (rankOf(c) - low + 13) % 13 >= 5; });
    }
    hands.emplace_back(deck.begin(), deck.begin() + 11);
  }
  for (auto _ : state) {
    std::vector<double> us;
    for (const auto& h : hands) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(deadwood(h));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double p99 = P99(us);
    state.counters["deadwood_p99_us"] = p99;
    if (p99 > 200) state.SkipWithError("deadwood of eleven cards: p99 over 200 us");
  }
}
BENCHMARK(BM_DeadwoodOfEleven)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
