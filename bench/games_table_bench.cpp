// The table host's hot path: one player's action at a poker table of five seats and eight
// watchers, judged by the rule book and followed by every seat's and the watchers' views, each
// encoded as the party line would carry it, on a counting outlet. Reports the time of one judged
// action with its views (median and 99th percentile, in µs), the allocations it makes and the
// payloads it sends. Goal: p99 under 300 µs.
//
// Not measured here: the road across namespaces (a phone's "a" to its view at each of 12 devices
// through a hosting program), which the whole-program tests drive but do not time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tests/counting_new.h"
#include "games/hub.h"
#include "games/rand.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace {

// Counts the payloads and encodes each, as the party line's writer would.
class CountingNet : public Net {
 public:
  int64_t Now() override { return now; }
  void Send(const std::optional<std::vector<std::string>>&, const wire::Object& g) override {
    ++sent;
    bytes += wire::Encode(g).size();
  }
  int64_t now = 0;
  long sent = 0;
  size_t bytes = 0;
};

double pick(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(pct / 100.0 * static_cast<double>(v.size())))];
}

void BM_PokerActionWithViews(benchmark::State& state) {
  CountingNet net;
  auto hub = NewHub("pc-host", "Host", std::make_unique<JavaRand>(NewJavaRand(7)), true);
  hub->Attach(&net, nullptr);
  hub->Start(true);
  std::vector<std::string> ids = {"pc-host"};
  for (int i = 1; i <= 4; ++i)
    ids.push_back("ph-p" + std::to_string(i));
  for (int i = 1; i <= 8; ++i)
    ids.push_back("ph-w" + std::to_string(i));
  hub->OnRoster(ids, ids, 0);
  const std::string table = hub->OpenTable("poker", nullptr);
  for (int i = 1; i <= 4; ++i)
    hub->OnMessage(ids[static_cast<size_t>(i)], {{"k", "sit"}, {"tb", table}}, 0);
  for (int i = 5; i < 13; ++i)
    hub->OnMessage(ids[static_cast<size_t>(i)], {{"k", "watch"}, {"tb", table}}, 0);
  hub->StartGame(table, 0);

  std::vector<double> us;
  long allocations = 0;
  long sent = 0;
  const char* tries[] = {"check", "call", "fold"};
  for (auto _ : state) {
    const Table* t = hub->Table(table);
    if (t->Status == 2) hub->Again(table, net.now);
    t = hub->Table(table);
    const int seat = t->rules->Turn();
    if (seat < 0) {
      // Between hands: the rule book deals the next one at its own time.
      net.now += 5000;
      hub->Tick(net.now);
      continue;
    }
    const std::string who = t->order[static_cast<size_t>(seat)];
    for (const char* k : tries) {
      const int rev = t->stateRev;
      const long sentBefore = net.sent;
      const long before = testing::AllocationCount();
      const auto t0 = std::chrono::steady_clock::now();
      if (who == "pc-host") {
        hub->Act(table, {{"k", k}}, net.now);
      } else {
        hub->OnMessage(who, {{"k", "a"}, {"tb", table}, {"a", wire::Object{{"k", k}}}}, net.now);
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (hub->Table(table)->stateRev == rev) continue;  // refused: try the next action
      allocations += testing::AllocationCount() - before;
      sent += net.sent - sentBefore;
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      break;
    }
    net.now += 1000;
  }
  const double n = static_cast<double>(std::max<size_t>(us.size(), 1));
  state.counters["action_p50_us"] = pick(us, 50);
  state.counters["action_p99_us"] = pick(us, 99);
  state.counters["allocs_per_action"] = static_cast<double>(allocations) / n;
  state.counters["payloads_per_action"] = static_cast<double>(sent) / n;
  state.counters["actions"] = static_cast<double>(us.size());
  if (pick(us, 99) >= 300) state.SkipWithError("action p99 over its goal of 300 us");
}
BENCHMARK(BM_PokerActionWithViews)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palimbrosa::games
