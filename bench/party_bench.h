// What the benchmarks of a party heard through speakers share: the browser tests' pages and the
// product's pages found from this file's place in the tree, the sound party itself, and the
// percentiles they report.
#pragma once

#include <filesystem>
#include <string>

namespace palimbrosa::bench {
inline const std::string kRepo =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
inline const std::string kWinTests = kRepo + "/tests/win";
}  // namespace palimbrosa::bench
#define TEST_SOURCE_DIR ::palimbrosa::bench::kWinTests.c_str()

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <thread>
#include <vector>

#include "../tests/e2e/party_sound.h"

namespace palimbrosa::bench {

// The value below which pct per cent of the values lie (the nearest rank); 0 for none.
inline double pick(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i =
      static_cast<size_t>(std::lround(pct / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// The values without their signs.
inline std::vector<double> absolute(std::vector<double> v) {
  for (double& x : v)
    x = std::abs(x);
  return v;
}

// Each value's distance from the values' median: what one series wobbles by.
inline std::vector<double> fromMedian(std::vector<double> v) {
  const double median = pick(v, 50);
  for (double& x : v)
    x -= median;
  return v;
}

// Counters NAME_median_ms and NAME_p95_ms of the values without their signs, and NAME_count.
inline void reportSpread(benchmark::State& state, const std::string& name,
                         const std::vector<double>& v) {
  const std::vector<double> a = absolute(v);
  state.counters[name + "_median_ms"] = pick(a, 50);
  state.counters[name + "_p95_ms"] = pick(a, 95);
  state.counters[name + "_count"] = static_cast<double>(v.size());
}

// With PALIMBROSA_BENCH_KEEP naming a file, every value of a series is added to it as a line
// "<run> <series> <value>", so that several runs can be pooled before their percentiles are taken.
inline void keepValues(const std::string& run, const std::string& series,
                       const std::vector<double>& v) {
  const char* file = std::getenv("PALIMBROSA_BENCH_KEEP");
  if (!file || !*file) return;
  std::ofstream out(file, std::ios::app);
  for (double x : v)
    out << run << ' ' << series << ' ' << x << '\n';
}

// One busy loop per core at ordinary priority beside the programs, for as long as it lives: a PC
// that is doing something else while the party plays. The cores are those this process may run
// on, so a run held to some cores of a shared machine (taskset) loads those alone.
class BusyLoops {
 public:
  explicit BusyLoops(bool on) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned mine = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    const unsigned all = mine > 0 ? mine : std::thread::hardware_concurrency();
    const unsigned cores = on ? std::max(1u, all) : 0;
    for (unsigned i = 0; i < cores; i++)
      pids_.push_back(e2e::spawnWith({"sh", "-c", "while :; do :; done"}, {}));
  }
  ~BusyLoops() {
    for (pid_t& pid : pids_)
      e2e::endChild(pid, SIGKILL);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Whether the party started; when not, the run is skipped with the reason.
inline bool started(benchmark::State& state, const e2e::SoundParty& party) {
  if (!party.ready()) state.SkipWithError(party.why().c_str());
  return party.ready();
}

// Readies a party for measuring its recordings with both applications' tasks running; false
// (the run skipped with the reason) when the party could not start.
inline bool measuring(benchmark::State& state, e2e::SoundParty& party) {
  if (!started(state, party)) return false;
  party.trackRecording();
  party.startTasks();
  return true;
}

}  // namespace palimbrosa::bench
