// The games' foundations on their hot paths, on one core: the text guard on a player id (every
// id a game message brings passes it), the host's game line around a 2 KB view (one per seat
// and watcher after every move) and a card drawn from the system's source (shuffles draw 51).
// Goals: clean of a 64-byte id within 150 ns, GameLine of a 2 KB view within 10 us, and 2 M
// draws a second. Each benchmark also reports allocs_per_call, counted by this binary's own
// global operator new.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "../tests/counting_new.h"
#include "games/lines.h"
#include "games/rand.h"
#include "games/text.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;

template <typename F>
void Measure(benchmark::State& state, F f, double goalNs, const char* missed) {
  const long before = palimbrosa::testing::AllocationCount();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = f();
    benchmark::DoNotOptimize(out);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                        .count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const long used = palimbrosa::testing::AllocationCount() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
  if (goalNs > 0 && ns > goalNs) state.SkipWithError(missed);
}

// A seat's view of a five-seat poker table, about 2 KB encoded.
wire::Object PokerView() {
  wire::List ids;
  wire::List names;
  wire::List stacks;
  wire::List bets;
  wire::List folded;
  for (int i = 0; i < 5; ++i) {
    ids.emplace_back("pc-" + std::string(16, static_cast<char>('a' + i)));
    names.emplace_back("Player number " + std::to_string(i) + " \U0001F3B2");
    stacks.emplace_back(1500 - 37 * i);
    bets.emplace_back(20 * i);
    folded.emplace_back(i % 2);
  }
  wire::List log;
  for (int i = 0; i < 72; ++i)
    log.emplace_back("seat " + std::to_string(i % 5) + " raises to " + std::to_string(40 * i));
  wire::Object view{{"k", "v"},
                    {"t", "k3f9z21"},
                    {"g", "poker"},
                    {"p", ids},
                    {"pn", names},
                    {"st", stacks},
                    {"bet", bets},
                    {"fold", folded},
                    {"board", wire::List{4, 17, 30}},
                    {"hole", wire::List{12, 51}},
                    {"pot", 640},
                    {"turn", 2},
                    {"dl", int64_t{1734490000123}},
                    {"log", log}};
  return view;
}

void BM_CleanPlayerId(benchmark::State& state) {
  const std::string id = "pc-" + std::string(61, 'f');  // 64 bytes, one unit each
  Measure(state, [&] { return games::clean(id, games::kPlayerIdUnits); }, 150,
          "clean of a 64-byte id over its goal of 150 ns");
}

// A name that leaves the ASCII road: accents, an emoji and a direction mark to drop.
void BM_CleanName(benchmark::State& state) {
  const std::string name =
      "\u202E"
      "Zo\u00eb \U0001F3B8 Gr\u00fcn the Third of Her Name";
  Measure(state, [&] { return games::clean(name, games::kNameUnits); }, 0, "");
}

void BM_GameLineOfA2KBView(benchmark::State& state) {
  const wire::Object view = PokerView();
  state.counters["view_bytes"] = static_cast<double>(wire::Encode(view).size());
  Measure(state, [&] { return games::GameLine("pc-0123456789abcdef", &view); }, 10'000,
          "GameLine of a 2 KB view over its goal of 10 us");
}

void BM_SecureRandCard(benchmark::State& state) {
  games::SecureRand rand;
  Measure(state, [&] { return rand.NextIntN(52); }, 500, "fewer than 2 M draws a second");
  state.counters["draws_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One bare system call: the floor under a draw that reads the system at every call, for reading
// draws_per_s on a machine whose system calls are slow (a virtual machine's often are).
void BM_SystemCallFloor(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(syscall(SYS_getppid));
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CleanPlayerId);
BENCHMARK(BM_CleanName);
BENCHMARK(BM_GameLineOfA2KBView);
BENCHMARK(BM_SecureRandCard);
BENCHMARK(BM_SystemCallFloor);

}  // namespace
