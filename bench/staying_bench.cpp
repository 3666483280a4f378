// How quickly a member is back in the party, with whole programs across namespaces: from the
// host's end of its line killed (ss -K) to the welcome of its first redial, and from its address
// given back after a hold off the network to the welcome. p50 and p95 of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "lab_bench.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

// Alice hosts on 10.42.0.1 and Bob is welcomed into her party.
bool party(Peer& a, Peer& b) {
  a.send({{"m", "ready"}});
  b.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Fun"}});
  if (!a.waitLog("party created: ")) return false;
  b.send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
  return b.waitLog("welcome to \"Fun\"");
}

// Times, for each iteration, from `back` (run once `lose` made B lose the party) to B's welcome.
void toWelcome(benchmark::State& state, const std::function<bool(Lab&, Peer&)>& lose,
               const std::function<void(Lab&)>& back) {
  Lab lab(2);
  Peer* a = lab.ok() ? &lab.start(1, "Alice") : nullptr;
  Peer* b = lab.ok() ? &lab.start(2, "Bob") : nullptr;
  if (!a || !party(*a, *b)) {
    state.SkipWithError("no party across namespaces (root and ip(8) are needed)");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (!lose(lab, *b)) {
      state.SkipWithError("B did not lose the party as asked");
      return;
    }
    const size_t from = b->count();
    const auto t0 = Clock::now();
    back(lab);
    if (!b->waitLog("welcome to \"Fun\"", from)) {
      state.SkipWithError("B was not welcomed back");
      return;
    }
    const auto t1 = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["welcome_p50_ms"] = percentile(ms, 0.5);
  state.counters["welcome_p95_ms"] = percentile(ms, 0.95);
}

// The host's end of B's line killed: the time includes the first redial's 1.2 s wait.
void BM_LostLineToWelcome(benchmark::State& state) {
  toWelcome(
      state, [](Lab&, Peer&) { return true; },
      [](Lab& lab) { run("ip netns exec " + lab.ns(1) + " ss -K -t dst " + Lab::ip(2)); });
}
BENCHMARK(BM_LostLineToWelcome)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// B's address taken away until its line ends by its read time-out and the party is held; the
// time runs from the address given back (the watch looks every 2 s, then waits 0.9 s).
void BM_NetworkBackToWelcome(benchmark::State& state) {
  toWelcome(
      state,
      [](Lab& lab, Peer& b) {
        const size_t from = b.count();
        run("ip -n " + lab.ns(2) + " addr del " + Lab::ip(2) + "/24 dev " + lab.link(2));
        return b.waitLog("holding the party open until it is back", from);
      },
      [](Lab& lab) {
        run("ip -n " + lab.ns(2) + " addr add " + Lab::ip(2) + "/24 dev " + lab.link(2));
        run("ip -n " + lab.ns(2) + " route replace default dev " + lab.link(2));
      });
}
BENCHMARK(BM_NetworkBackToWelcome)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
