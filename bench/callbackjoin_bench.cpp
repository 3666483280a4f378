// A join that only the host's call-back lets in, with whole programs across namespaces: A's
// party port drops B's dials, so B's ladder times out twice, asks to be called back, and A's
// call becomes B's line. How long from B's "joinParty" to A's welcome: p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "lab_bench.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

bool welcomedMember(const Object& o) {
  auto role = o.find("role");
  auto connected = o.find("connected");
  return role != o.end() && role->second.kind() == wire::Value::Kind::Int &&
         role->second.asInt() == 2 && connected != o.end() &&
         connected->second.kind() == wire::Value::Kind::Bool && connected->second.asBool();
}

void BM_JoinOverTheHostsCallBack(benchmark::State& state) {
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
  if (!a.waitMsg("party", [](const Object& o) {
        auto it = o.find("role");
        return it != o.end() && it->second.kind() == wire::Value::Kind::Int && it->second.asInt() == 1;
      })) {
    state.SkipWithError("A did not host");
    return;
  }
  if (!run("ip netns exec " + lab.ns(1) + " iptables -A INPUT -p tcp --dport 42901 --syn -j DROP")) {
    state.SkipWithError("iptables is needed to drop B's dials");
    return;
  }
  std::vector<double> welcomeMs;
  for (auto _ : state) {
    const size_t from = b.count();
    const auto t0 = Clock::now();
    b.send({{"m", "joinParty"}, {"via", "list"}, {"ip", "10.42.0.1"}, {"port", 42901}});
    if (!b.waitMsg("party", welcomedMember, from)) {
      state.SkipWithError("B was not welcomed");
      return;
    }
    const auto t1 = Clock::now();
    if (!b.waitLog("called back (call #", from)) {
      state.SkipWithError("B's line was not the host's call-back");
      return;
    }
    welcomeMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    b.send({{"m", "leaveParty"}});
    // The host's door lets one address in once every 3 s after its burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  }
  state.counters["welcome_p50_ms"] = percentile(welcomeMs, 0.5);
  state.counters["welcome_p95_ms"] = percentile(welcomeMs, 0.95);
}
BENCHMARK(BM_JoinOverTheHostsCallBack)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
