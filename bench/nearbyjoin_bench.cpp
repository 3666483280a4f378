// The first screen across namespaces, with whole programs: how long from B's "scan" to A's row
// on B's list, and from B's "joinParty" to A's welcome. Prints p50 and p95 of each (goal for the
// row: p95 under 2 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "party_e2e/lab.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

int64_t intOf(const Object& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.kind() == wire::Value::Kind::Int ? it->second.asInt() : -1;
}

bool listsKitchen(const Object& o) {
  auto it = o.find("list");
  if (it == o.end() || !it->second.isList()) return false;
  for (const wire::Value& v : it->second.list())
    if (const Object* row = v.ifObject(); row && Peer::text(*row, "name") == "Kitchen") return true;
  return false;
}

// The party view of a member whose line the host has welcomed.
bool welcomed(const Object& o) {
  auto it = o.find("connected");
  return intOf(o, "role") == 2 && it != o.end() && it->second.kind() == wire::Value::Kind::Bool &&
         it->second.asBool();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

constexpr std::chrono::milliseconds kDoorRefill{3100};

// One lab for every round: A hosts, B scans and joins, leaves, and scans again.
void BM_ScanToRowAndJoinToWelcome(benchmark::State& state) {
  Lab lab(2);
  if (!lab.ok()) {
    state.SkipWithError("no network namespaces (root and ip(8) are needed)");
    return;
  }
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bob");
  a.send({{"m", "ready"}});
  b.send({{"m", "ready"}});
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}, {"lock", false}});
  if (!a.waitMsg("party", [](const Object& o) { return intOf(o, "role") == 1; })) {
    state.SkipWithError("A did not host");
    return;
  }
  std::vector<double> rowMs, welcomeMs;
  for (auto _ : state) {
    size_t from = b.count();
    auto t0 = Clock::now();
    b.send({{"m", "scan"}, {"on", true}});
    if (!b.waitMsg("nearby", listsKitchen, from)) {
      state.SkipWithError("B never listed A's party");
      return;
    }
    auto t1 = Clock::now();
    from = b.count();
    b.send({{"m", "joinParty"}, {"via", "list"}, {"ip", "10.42.0.1"}, {"port", 42901}});
    if (!b.waitMsg("party", welcomed, from)) {
      state.SkipWithError("B was not welcomed");
      return;
    }
    auto t2 = Clock::now();
    rowMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    welcomeMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    b.send({{"m", "leaveParty"}});
    b.send({{"m", "scan"}, {"on", false}});
    // Once an address has spent its burst, the host's door lets it in once every 3 s: rounds
    // any closer would measure the door turning B away, not the join.
    std::this_thread::sleep_for(kDoorRefill);
  }
  state.counters["row_p50_ms"] = pct(rowMs, 0.5);
  state.counters["row_p95_ms"] = pct(rowMs, 0.95);
  state.counters["welcome_p50_ms"] = pct(welcomeMs, 0.5);
  state.counters["welcome_p95_ms"] = pct(welcomeMs, 0.95);
}
BENCHMARK(BM_ScanToRowAndJoinToWelcome)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
