// How well the member's estimate of the host clock follows the host over a simulated Wi-Fi
// link: ping exchanges on the member's own schedule (8 quick ones, then one a second, one per
// 400 ms on a troubled link), each direction with its own delay, occasional long spikes and,
// in some scenarios, a slower uplink than downlink. Every clock reads whole milliseconds.
//
// Reported per scenario: the error of the member's party time against the host's time, both in
// whole milliseconds, over the steady part of each session (median and 95th percentile of its
// size, the share of exchanges within 2 ms and within 1 ms, and the mean signed error, which an
// asymmetric path biases by half its asymmetry); and how long after joining the error settles
// within 2 ms and within 1 ms, that is comes within the bound and stays there for 30 s (median
// and 95th percentile over the sessions that settle, and the share of sessions that do).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "clock/sync.h"

namespace palimbrosa::clock {
namespace {

struct Direction {
  double lo, hi;  // the usual delay, uniform, ms
  double spikeP;  // chance that an exchange meets a spike in this direction
  double spikeLo, spikeHi;
};

struct Scenario {
  Direction up;    // member to host
  Direction down;  // host to member
};

constexpr int kSessions = 400;
constexpr double kSessionMs = 180000;
constexpr double kSteadyFromMs = 30000;
constexpr double kSettledForMs = 30000;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Figures {
  std::vector<double> steadyAbs;  // |error| at each exchange of the steady part, all sessions
  double signedSum = 0;
  int within2 = 0, within1 = 0;
  std::vector<double> settle2, settle1;  // seconds, sessions that settled
  int settled2 = 0, settled1 = 0;
};

double delay(std::mt19937_64& rng, const Direction& d) {
  std::uniform_real_distribution<double> base(d.lo, d.hi);
  std::uniform_real_distribution<double> unit(0, 1);
  double ms = base(rng);
  if (unit(rng) < d.spikeP) ms += std::uniform_real_distribution<double>(d.spikeLo, d.spikeHi)(rng);
  return ms;
}

void runSession(std::mt19937_64& rng, const Scenario& s, Figures& f) {
  std::uniform_real_distribution<double> phase(0, 1);
  // True time tau in ms; the member's clock and the host's read it with their own origins.
  const double ownOrigin = 1073741824 + phase(rng);
  const double trueOffset = 3.6e6 * 7 + 1000 * phase(rng);
  auto own = [&](double tau) { return static_cast<int64_t>(std::floor(tau + ownOrigin)); };
  auto host = [&](double tau) {
    return static_cast<int64_t>(std::floor(tau + ownOrigin + trueOffset));
  };

  Sync sync;
  struct Point {
    double at;
    double err;
  };
  std::vector<Point> points;
  int sent = 0;
  double tau = 1000 * phase(rng);
  while (tau < kSessionMs) {
    const double up = delay(rng, s.up);
    const double down = delay(rng, s.down);
    const int64_t t0 = own(tau);
    sync.AddSample(t0, host(tau + up), own(tau + up + down));
    // The member's party time against the host's, at the moment the pong is read.
    const double readAt = tau + up + down;
    const double err = static_cast<double>(own(readAt) + sync.OffsetMs() - host(readAt));
    points.push_back({readAt, err});
    tau += static_cast<double>(PingGapMs(++sent, sync));
  }

  for (const Point& p : points) {
    if (p.at < kSteadyFromMs) continue;
    f.steadyAbs.push_back(std::fabs(p.err));
    f.signedSum += p.err;
    f.within2 += std::fabs(p.err) <= 2;
    f.within1 += std::fabs(p.err) <= 1;
  }
  // Settled: the first exchange from which the error stays within the bound for 30 s.
  auto settle = [&](double bound, std::vector<double>& out, int& count) {
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].at + kSettledForMs > kSessionMs) return;
      bool held = true;
      for (size_t j = i; j < points.size() && points[j].at < points[i].at + kSettledForMs; ++j) {
        if (std::fabs(points[j].err) > bound) {
          held = false;
          break;
        }
      }
      if (held) {
        out.push_back(points[i].at / 1000);
        ++count;
        return;
      }
    }
  };
  settle(2, f.settle2, f.settled2);
  settle(1, f.settle1, f.settled1);
}

void BM_SyncAccuracy(benchmark::State& state, Scenario s) {
  Figures f;
  for (auto _ : state) {
    std::mt19937_64 rng(20260101);
    f = Figures{};
    for (int i = 0; i < kSessions; ++i)
      runSession(rng, s, f);
  }
  state.counters["err_p50_ms"] = percentile(f.steadyAbs, 0.5);
  state.counters["err_p95_ms"] = percentile(f.steadyAbs, 0.95);
  const double steady = static_cast<double>(f.steadyAbs.size());
  state.counters["bias_ms"] = f.signedSum / steady;
  state.counters["in2ms_pct"] = 100.0 * f.within2 / steady;
  state.counters["in1ms_pct"] = 100.0 * f.within1 / steady;
  state.counters["settle2_p50_s"] = percentile(f.settle2, 0.5);
  state.counters["settle2_p95_s"] = percentile(f.settle2, 0.95);
  state.counters["settled2_pct"] = 100.0 * f.settled2 / kSessions;
  state.counters["settle1_p50_s"] = percentile(f.settle1, 0.5);
  state.counters["settle1_p95_s"] = percentile(f.settle1, 0.95);
  state.counters["settled1_pct"] = 100.0 * f.settled1 / kSessions;
}

// A wired link: well under 2 ms each way.
BENCHMARK_CAPTURE(BM_SyncAccuracy, wired, Scenario{{0.2, 1.5, 0, 0, 0}, {0.2, 1.5, 0, 0, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Wi-Fi: 2 to 20 ms each way, one exchange in 20 meeting a spike of 50 to 300 ms per direction.
BENCHMARK_CAPTURE(BM_SyncAccuracy, wifi, Scenario{{2, 20, 0.05, 50, 300}, {2, 20, 0.05, 50, 300}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The same with a slower uplink (the member's radio waits for the air longer).
BENCHMARK_CAPTURE(BM_SyncAccuracy, wifi_asymmetric,
                  Scenario{{4, 24, 0.05, 50, 300}, {2, 12, 0.05, 50, 300}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// A busy room: spikes in one exchange of 6.
BENCHMARK_CAPTURE(BM_SyncAccuracy, wifi_busy,
                  Scenario{{2, 20, 0.15, 50, 300}, {2, 20, 0.15, 50, 300}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The cost of one sample on a full window.
void BM_AddSample(benchmark::State& state) {
  Sync sync;
  int64_t now = int64_t{1} << 30;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> rtt(4, 40);
  for (auto _ : state) {
    now += 1000;
    const int64_t r = rtt(rng);
    sync.AddSample(now - r, now + 5000, now);
  }
}
BENCHMARK(BM_AddSample);

}  // namespace
}  // namespace palimbrosa::clock
