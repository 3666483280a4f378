// The karaoke work queue: how many posts a second it takes from 50 threads at once, and how long
// a posted closure waits before it runs, with the queue idle and with it busy running closures
// of about 200 µs each (a step of the karaoke side that rewires the voice or tells the page).
//
// Reported: posts per second (items_per_second) for the 50 posting threads, and the post-to-run
// latency in µs, its median and 99th percentile, idle and busy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/karaoke/karactor.h"

namespace palimbrosa::app {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The queue's task, running until the object goes.
struct Running {
  Running() {
    task = std::jthread([this](std::stop_token st) { q.run(st, nullptr); });
  }
  karActor q;
  std::jthread task;
};

void spin(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

// 50 threads post 2000 empty closures each; the iteration ends when all of them ran.
void BM_PostFrom50Threads(benchmark::State& state) {
  constexpr int kThreads = 50;
  constexpr int kEach = 2000;
  Running r;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    std::promise<void> all;
    std::future<void> done = all.get_future();
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; t++) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; i++)
          r.q.post([&] {
            if (ran.fetch_add(1) + 1 == kThreads * kEach) all.set_value();
          });
      });
    }
    posters.clear();
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}
BENCHMARK(BM_PostFrom50Threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One closure at a time, 2 ms apart, from a thread of its own; busy: a second thread keeps the
// queue running 200 µs closures back to back meanwhile.
void latency(benchmark::State& state, bool busy) {
  constexpr int kSamples = 500;
  std::vector<double> us;
  for (auto _ : state) {
    Running r;
    std::atomic<bool> stop{false};
    std::jthread load;
    if (busy) {
      load = std::jthread([&] {
        while (!stop.load()) {
          r.q.post([] { spin(std::chrono::microseconds(200)); });
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (int i = 0; i < kSamples; i++) {
      std::promise<Clock::time_point> ranAt;
      std::future<Clock::time_point> when = ranAt.get_future();
      const auto postedAt = Clock::now();
      r.q.post([&] { ranAt.set_value(Clock::now()); });
      us.push_back(std::chrono::duration<double, std::micro>(when.get() - postedAt).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}
void BM_PostToRunIdle(benchmark::State& state) {
  latency(state, false);
}
void BM_PostToRunBusy(benchmark::State& state) {
  latency(state, true);
}
BENCHMARK(BM_PostToRunIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PostToRunBusy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace palimbrosa::app

