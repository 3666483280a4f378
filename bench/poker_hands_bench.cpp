// Poker hand values on their hot path, on one core: the bots value up to 260 trials of nine
// seven-card sets within a thinking time, and every showdown values each seat's seven cards.
// handValue reads a seven-card hand's value from its rank masks; the walk tries its 21 fives
// with eval5, the way the value is defined. Goals: handValue on 1,000,000 random seven-card
// hands at 20 M hands a second or more, with the walk's time over handValue's printed as
// "walk_ratio"; and one pass over all 133,784,560 seven-card hands in which the two agree, a
// single difference failing the run. The rule book's row: one action at a five-seat table with
// the views the table host then sends (each seat its own, and 8 watchers), 100 us or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "games/cards.h"
#include "games/poker_hands.h"
#include "games/poker_rules.h"
#include "games/rand.h"

namespace {

using namespace palimbrosa::games;
namespace wire = palimbrosa::wire;
using Hand = std::array<int, 7>;
using Clock = std::chrono::steady_clock;

// The best of the 21 fives, each valued by eval5.
int Walk(const Hand& h) {
  int best = -1;
  for (int a = 0; a < 7; ++a)
    for (int b = a + 1; b < 7; ++b)
      for (int c = b + 1; c < 7; ++c)
        for (int d = c + 1; d < 7; ++d)
          for (int e = d + 1; e < 7; ++e)
            best = std::max(best, eval5(h[a], h[b], h[c], h[d], h[e]));
  return best;
}

const std::vector<Hand>& RandomHands() {
  static const std::vector<Hand> hands = [] {
    std::vector<Hand> out(1'000'000);
    JavaRand rng = NewJavaRand(20261218);
    for (Hand& h : out) {
      const std::vector<int> deck = shuffled(rng, 52);
      std::copy_n(deck.begin(), 7, h.begin());
    }
    return out;
  }();
  return hands;
}

template <typename F>
double SecondsOver(const std::vector<Hand>& hands, F value) {
  const auto start = Clock::now();
  int64_t sum = 0;
  for (const Hand& h : hands)
    sum += value(h);
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both on the same hands in the same run, five passes each (the walk takes over a second a
// pass); the iteration's time is handValue's pass.
void BM_HandValueAgainstWalk(benchmark::State& state) {
  const std::vector<Hand>& hands = RandomHands();
  double valueSeconds = 0;
  double walkSeconds = 0;
  for (auto _ : state) {
    const double v = SecondsOver(hands, [](const Hand& h) { return handValue(h); });
    state.SetIterationTime(v);
    valueSeconds += v;
    state.PauseTiming();
    walkSeconds += SecondsOver(hands, Walk);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(hands.size()) * static_cast<double>(state.iterations());
  state.counters["hand_value_Mhands_per_s"] = n / valueSeconds / 1e6;
  if (n / valueSeconds < 20e6) state.SkipWithError("handValue under its goal of 20 M hands/s");
  state.counters["walk_Mhands_per_s"] = n / walkSeconds / 1e6;
  state.counters["walk_ratio"] = walkSeconds / valueSeconds;
}
BENCHMARK(BM_HandValueAgainstWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Every seven-card hand once, handValue against the walk.
void BM_EverySevenCardHandAgrees(benchmark::State& state) {
  for (auto _ : state) {
    int64_t hands = 0;
    Hand h{};
    for (h[0] = 0; h[0] < 52; ++h[0])
      for (h[1] = h[0] + 1; h[1] < 52; ++h[1])
        for (h[2] = h[1] + 1; h[2] < 52; ++h[2])
          for (h[3] = h[2] + 1; h[3] < 52; ++h[3])
            for (h[4] = h[3] + 1; h[4] < 52; ++h[4])
              for (h[5] = h[4] + 1; h[5] < 52; ++h[5])
                for (h[6] = h[5] + 1; h[6] < 52; ++h[6]) {
                  ++hands;
                  const int value = handValue(h);
                  const int walk = Walk(h);
                  if (value == walk) continue;
                  // Built by appending: GCC warns of a false overlapping copy on "a" + b.
                  std::string why = "handValue ";
                  why.append(std::to_string(value))
                      .append(" but the walk ")
                      .append(std::to_string(walk));
                  why.append(" for");
                  for (int c : h)
                    why.append(" ").append(std::to_string(c));
                  state.SkipWithError(why.c_str());
                  return;
                }
    state.counters["hands"] = static_cast<double>(hands);
  }
}
BENCHMARK(BM_EverySevenCardHandAgrees)->Iterations(1)->Unit(benchmark::kSecond);

// What a seat to act does, from its view's options: mostly calls and checks so that hands reach
// their later streets, some raises of the least allowed, some folds.
wire::Object ActionFrom(const wire::Object& view, JavaRand& pick) {
  const wire::Object& opt = view.at("opt").object();
  wire::Object action;
  const int roll = pick.NextIntN(10);
  if (roll == 0) {
    action["k"] = "fold";
  } else if (roll == 1 && opt.at("raise").asInt() == 1) {
    action["k"] = "raise";
    action["to"] = opt.at("rmin").asInt();
  } else {
    action["k"] = opt.at("chk").asInt() == 1 ? "check" : "call";
  }
  return action;
}

// One action at a five-seat table and the 13 views sent after it. Between the timed actions the
// table's own steps (the run-out, the next hand, a new game) run untimed.
void BM_ActionAndThirteenViews(benchmark::State& state) {
  constexpr int kSeats = 5;
  constexpr int kWatchers = 8;
  JavaRand deal = NewJavaRand(20261218);
  JavaRand pick = NewJavaRand(7);
  int64_t now = 0;
  auto game = NewPoker(kSeats, 1000, 10, deal, now);
  wire::Object toAct = game->View(game->Turn(), now);
  double seconds = 0;
  for (auto _ : state) {
    while (game->Turn() < 0) {
      if (game->Over()) {
        game = NewPoker(kSeats, 1000, 10, deal, now);
      } else {
        now = std::max(now, game->NextAt());
        game->Tick(now);
      }
      toAct = game->View(game->Turn(), now);
    }
    const int seat = game->Turn();
    const wire::Object action = ActionFrom(toAct, pick);
    now += 1000;
    const auto start = Clock::now();
    if (!game->Act(seat, action, now).empty()) {
      state.SkipWithError("an action from the seat's own options was refused");
      return;
    }
    for (int s = 0; s < kSeats; ++s) {
      wire::Object view = game->View(s, now);
      benchmark::DoNotOptimize(view);
      if (s == game->Turn()) toAct = std::move(view);
    }
    for (int w = 0; w < kWatchers; ++w)
      benchmark::DoNotOptimize(game->View(-1, now));
    const double spent = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(spent);
    seconds += spent;
  }
  const double micros = seconds * 1e6 / static_cast<double>(state.iterations());
  state.counters["us_per_action_and_views"] = micros;
  if (micros > 100) state.SkipWithError("one action and its 13 views took over 100 us");
}
BENCHMARK(BM_ActionAndThirteenViews)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
