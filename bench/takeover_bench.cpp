// When the host goes, with whole programs across namespaces: A hosts "Kitchen" with a song
// playing, B holds the deck, C listens; A's cable is pulled. How long from the cable to C's
// welcome by B (p50, p95), and how far B's carried song is from where A's last state puts it
// at the same instant (one machine clock, so the truth is 0): the position error after the
// song is anchored again on B's clock (p50, p95 of its size, and the worst), and the part of it
// that B's estimate of A's clock does not explain (p95).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "lab_bench.h"

namespace palimbrosa::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Object;

const Object* stateIn(const Object& m) {
  auto it = m.find("state");
  return it != m.end() ? it->second.ifObject() : nullptr;
}

std::string idOf(Peer& p) {
  p.send({{"m", "ready"}});
  auto init = p.waitMsg("init", [](const Object&) { return true; });
  return init ? Peer::text(*init, "myId") : "";
}

// One take-over: the time from the cable pulled to C's welcome by B, and B's position error.
struct takeoverRun {
  double welcomeMs = 0;
  double errorMs = 0;
  double clockMs = 0;  // B's last estimate of A's clock: the truth is 0 too
};

// The party set up and playing with B's clock settled, then A's cable pulled; nullopt (with the
// reason) when a step did not come.
std::optional<takeoverRun> takeOver(std::string& why) {
  auto fail = [&](const char* reason) {
    why = reason;
    return std::optional<takeoverRun>{};
  };
  Lab lab(3);
  if (!lab.ok()) return fail("no network namespaces (root and ip(8) are needed)");
  Peer& a = lab.start(1, "Alice");
  Peer& b = lab.start(2, "Bea");
  Peer& c = lab.start(3, "Cleo");
  idOf(a);
  const std::string idB = idOf(b);
  idOf(c);
  a.send({{"m", "createParty"}, {"partyName", "Kitchen"}});
  if (!a.waitLog("party created: \"Kitchen\"")) return fail("A did not host");
  for (Peer* p : {&b, &c}) {
    p->send({{"m", "joinParty"}, {"ip", Lab::ip(1)}});
    if (!p->waitLog("welcome to \"Kitchen\"")) return fail("a member was not welcomed");
  }
  a.send({{"m", "setMaster"}, {"id", idB}});
  auto deckB = [&](const Object& o) { return Peer::text(o, "djId") == idB; };
  if (!b.waitMsg("party", deckB) || !c.waitMsg("party", deckB))
    return fail("B did not get the deck");
  const size_t ma = a.count();
  b.send({{"m", "loadYt"}, {"videoId", "dQw4w9WgXcQ"}, {"title", "A song"}});
  b.send({{"m", "play"}});
  auto last = a.waitMsg("state", [](const Object& o) {
    const Object* s = stateIn(o);
    return s && wire::OptBool(s, "playing", false);
  }, ma);
  auto ready = [](const Object& o) { return wire::OptBool(&o, "ready", false); };
  if (!last || !b.waitLog("⏱ the party clock is ready") || !b.waitMsg("clock", ready, b.count()))
    return fail("the song did not play or B's clock did not settle");
  // A's last state and B's last estimate of A's clock before the cable goes.
  Object sa = *stateIn(*last);
  int64_t off = 0;
  for (const Object& o : a.since(ma))
    if (Peer::text(o, "m") == "state" && stateIn(o)) sa = *stateIn(o);
  for (const Object& o : b.since(0))
    if (Peer::text(o, "m") == "clock" && ready(o)) off = wire::OptInt64(&o, "off", 0);

  const size_t mb = b.count(), mc = c.count();
  const auto t0 = Clock::now();
  if (!lab.down(1)) return fail("A's cable stayed in");
  if (!c.waitLog("welcome to \"Kitchen\"", mc)) return fail("C was not welcomed by B");
  const auto t1 = Clock::now();
  const int64_t seq = wire::OptInt64(&sa, "seq", 0) + 1000;
  auto carried = b.waitMsg("state", [&](const Object& o) {
    const Object* s = stateIn(o);
    return s && wire::OptInt64(s, "seq", 0) == seq;
  }, mb);
  if (!carried) return fail("B did not carry the song on");
  const Object& sb = *stateIn(*carried);
  const int64_t was = wire::OptInt64(&sa, "posMs", 0) - wire::OptInt64(&sa, "anchorMs", 0);
  const int64_t now = wire::OptInt64(&sb, "posMs", 0) - wire::OptInt64(&sb, "anchorMs", 0);
  return takeoverRun{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                     static_cast<double>(now - was), static_cast<double>(off)};
}

void BM_HostLinkDownToWelcomeBySuccessor(benchmark::State& state) {
  // The position error, and what of it the clock estimate does not explain.
  std::vector<double> welcome, error, beyond;
  for (auto _ : state) {
    std::string why;
    std::optional<takeoverRun> r = takeOver(why);
    if (!r) {
      state.SkipWithError(why.c_str());
      return;
    }
    std::fprintf(stderr,
                 "take-over: welcome %.0f ms, position error %+.0f ms (B's clock estimate %+.0f "
                 "ms)\n",
                 r->welcomeMs, r->errorMs, r->clockMs);
    welcome.push_back(r->welcomeMs);
    error.push_back(std::abs(r->errorMs));
    beyond.push_back(std::abs(r->errorMs - r->clockMs));
    state.SetIterationTime(r->welcomeMs / 1000.0);
  }
  state.counters["welcome_p50_ms"] = percentile(welcome, 0.5);
  state.counters["welcome_p95_ms"] = percentile(welcome, 0.95);
  state.counters["pos_err_p50_ms"] = percentile(error, 0.5);
  state.counters["pos_err_p95_ms"] = percentile(error, 0.95);
  state.counters["pos_err_max_ms"] = percentile(error, 1.0);
  state.counters["beyond_clock_p95_ms"] = percentile(beyond, 0.95);
}
BENCHMARK(BM_HostLinkDownToWelcomeBySuccessor)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::e2e
