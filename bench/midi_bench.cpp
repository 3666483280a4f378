// The MIDI callback's cost and the ring under a flood. BM_Callback times single calls of the
// callback (the slot table's look-up, the filter, the stamp and the ring's put) while another
// thread drains the ring as the pump does: p99_us must stay within 2 us and allocs_per_call read
// 0. BM_RingFlood has two inputs' callbacks put 3,000 messages a second each while one thread
// takes them every 4 ms, the pump's road without its rate limit: taken_per_s should read 6,000
// and dropped 0. BM_Pump floods the same two inputs for 11 s in an App whose console is open with
// MIDI on, the console's own pump taking them: after its first second (the bucket's burst)
// events_per_s should read 1,000 within 1 %, page_msgs_per_s at most 250 and pump_core_pct (the
// pump thread's CPU time over the wall time) at most 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/counting_new.h"
#include "app/app.h"
#include "app/core/recorder.h"
#include "app/core/settings.h"
#include "app/dj/midi.h"
#include "midi/midi.h"
#include "midi/platform.h"
#include "wire/codec.h"

namespace {

using namespace palimbrosa;
using namespace palimbrosa::midi;

// Inputs that call back only when the bench calls Deliver with the instance each was given.
class BenchPlatform : public detail::Platform {
 public:
  struct H : detail::Handle {
    base::Status Close() override { return base::Status::Ok(); }
  };
  base::Result<std::vector<Device>> List() override { return std::vector<Device>{}; }
  base::Result<std::unique_ptr<detail::Handle>> Open(const Device& dev,
                                                     uint64_t instance) override {
    instances[dev.Id] = instance;
    return std::unique_ptr<detail::Handle>(std::make_unique<H>());
  }
  bool Supported() override { return true; }
  std::map<int, uint64_t> instances;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Takes every entry until stopped, every 4 ms as the pump does.
void drain(const std::vector<std::shared_ptr<Ring>>& rings, std::atomic<bool>& stop,
           std::atomic<uint64_t>& taken) {
  while (!stop.load()) {
    for (const auto& r : rings) {
      uint64_t e = 0;
      while (r->Take(e))
        taken.fetch_add(1, std::memory_order_relaxed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
}

void BM_Callback(benchmark::State& state) {
  BenchPlatform platform;
  detail::Platform* old = detail::SetPlatform(&platform);
  auto ring = std::make_shared<Ring>();
  auto port = Open(Device{0, "pad"}, ring);
  const uint64_t instance = platform.instances.at(0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::thread pump(drain, std::vector<std::shared_ptr<Ring>>{ring}, std::ref(stop),
                   std::ref(taken));
  std::vector<double> us;
  us.reserve(80000);
  long allocations = 0;
  const unsigned char notes[][3] = {{0x90, 60, 100}, {0xB0, 7, 64}, {0xF8, 0, 0}, {0xC3, 5, 0}};
  for (auto _ : state) {
    for (int i = 0; i < 20000; ++i) {
      const auto& m = notes[i & 3];
      const long before = testing::AllocationCount();
      const auto start = std::chrono::steady_clock::now();
      Deliver(instance, m, m[0] == 0xF8 ? 1 : 3);
      const auto end = std::chrono::steady_clock::now();
      allocations += testing::AllocationCount() - before;
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      // About the rate of a fast controller, so the ring drains as it would.
      if ((i & 3) == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop = true;
  pump.join();
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["allocs_per_call"] = us.empty() ? 0 : double(allocations) / double(us.size());
  state.counters["dropped"] = double(ring->Dropped());
  state.counters["calls"] = double(us.size());
  (void)(*port)->Close();
  detail::SetPlatform(old);
}
BENCHMARK(BM_Callback)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RingFlood(benchmark::State& state) {
  BenchPlatform platform;
  detail::Platform* old = detail::SetPlatform(&platform);
  std::vector<std::shared_ptr<Ring>> rings = {std::make_shared<Ring>(), std::make_shared<Ring>()};
  auto a = Open(Device{0, "a"}, rings[0]);
  auto b = Open(Device{1, "b"}, rings[1]);
  std::atomic<uint64_t> taken{0};
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread pump(drain, rings, std::ref(stop), std::ref(taken));
    std::vector<std::thread> inputs;
    const auto start = std::chrono::steady_clock::now();
    for (int id = 0; id < 2; ++id) {
      inputs.emplace_back([&, id] {
        const unsigned char on[3] = {0x90, 60, 100};
        const uint64_t inst = platform.instances.at(id);
        // 3,000 a second for 2 s, paced by the clock rather than by sleeps that a busy machine
        // stretches.
        for (int i = 0; i < 6000; ++i) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(333 * i));
          Deliver(inst, on, 3);
        }
      });
    }
    for (auto& t : inputs)
      t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    pump.join();
  }
  state.counters["taken_per_s"] = double(taken.load()) / seconds;
  state.counters["dropped"] = double(rings[0]->Dropped() + rings[1]->Dropped());
  (void)(*a)->Close();
  (void)(*b)->Close();
  detail::SetPlatform(old);
}
BENCHMARK(BM_RingFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bench's platform with two devices listed; the instances read under a lock, the App's
// start task opening them on a task of its own.
class ListedPlatform : public BenchPlatform {
 public:
  base::Result<std::vector<Device>> List() override {
    return std::vector<Device>{{0, "Left"}, {1, "Right"}};
  }
  base::Result<std::unique_ptr<detail::Handle>> Open(const Device& dev,
                                                     uint64_t instance) override {
    std::lock_guard lock(mu);
    return BenchPlatform::Open(dev, instance);
  }
  // The device's instance once opened, else 0.
  uint64_t instanceOf(int id) {
    std::lock_guard lock(mu);
    const auto i = instances.find(id);
    return i == instances.end() ? 0 : i->second;
  }
  std::mutex mu;
};

// The page as the bench reads it: the "midi" messages with when each came.
class PumpPage : public app::Sender {
 public:
  void Send(const std::string& json) override {
    if (json.find(R"("m":"midi")") == std::string::npos) return;
    std::lock_guard lock(mu);
    got.push_back({std::chrono::steady_clock::now(), json});
  }
  struct message {
    std::chrono::steady_clock::time_point at;
    std::string json;
  };
  std::mutex mu;
  std::vector<message> got;
};

int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BM_Pump(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ListedPlatform platform;
  detail::Platform* old = detail::SetPlatform(&platform);
  const std::shared_ptr<midiSystem> sysWas = app::midiSysSeam.replace(midiOS());
  // The pump's own thread is the one that waits for its ticks: its CPU time is read there.
  std::mutex cpuMu;
  int64_t cpuFirst = -1;
  int64_t cpuLast = 0;
  Clock::time_point wallFirst;
  Clock::time_point wallLast;
  const auto paceWas =
      app::midiPace.replace([&, wait = app::midiPace.get()](std::stop_token st, int64_t ms) {
        const int64_t cpu = threadCpuNs();
        {
          std::lock_guard lock(cpuMu);
          if (cpuFirst < 0) {
            cpuFirst = cpu;
            wallFirst = Clock::now();
          }
          cpuLast = cpu;
          wallLast = Clock::now();
        }
        return wait(st, ms);
      });
  char tmpl[] = "/tmp/midibenchXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto page = std::make_shared<PumpPage>();
  {
    auto settings = std::make_shared<app::Settings>(dir + "/settings.json");
    std::unique_ptr<app::App> pc =
        app::App::New(settings, app::Recorder::NewRecorder("", 1000), "6.65.1", "bench");
    pc->Attach(page, nullptr);
    pc->Start();
    pc->HandleMessage(R"({"m":"djcOpen","on":true})");
    pc->HandleMessage(R"({"m":"midiOpen","on":true})");
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((platform.instanceOf(0) == 0 || platform.instanceOf(1) == 0) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (platform.instanceOf(0) == 0 || platform.instanceOf(1) == 0) {
      state.SkipWithError("the inputs did not open");
    } else {
      for (auto _ : state) {
        std::vector<std::thread> inputs;
        const auto start = Clock::now();
        for (int id = 0; id < 2; ++id) {
          inputs.emplace_back([&, id] {
            const unsigned char on[3] = {0x90, 60, 100};
            const uint64_t inst = platform.instanceOf(id);
            for (int i = 0; i < 33000; ++i) {
              std::this_thread::sleep_until(start + std::chrono::microseconds(333 * i));
              Deliver(inst, on, 3);
            }
          });
        }
        for (auto& t : inputs)
          t.join();
        // The first second holds the bucket's burst; the ten after it the steady rate.
        const Clock::time_point from = start + std::chrono::seconds(1);
        const Clock::time_point to = start + std::chrono::seconds(11);
        int64_t events = 0;
        int64_t messages = 0;
        std::lock_guard lock(page->mu);
        for (const PumpPage::message& m : page->got) {
          if (m.at < from || m.at >= to) continue;
          messages++;
          if (base::Result<wire::Object> o = wire::Decode(m.json); o.ok())
            events += int64_t(o->at("ev").list().size());
        }
        state.counters["events_per_s"] = double(events) / 10.0;
        state.counters["page_msgs_per_s"] = double(messages) / 10.0;
      }
    }
    pc->Stop();
  }
  {
    std::lock_guard lock(cpuMu);
    const double wallNs =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(wallLast - wallFirst).count());
    state.counters["pump_core_pct"] = wallNs > 0 ? 100.0 * double(cpuLast - cpuFirst) / wallNs : 0;
  }
  app::midiPace.replace(paceWas);
  app::midiSysSeam.replace(sysWas);
  detail::SetPlatform(old);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Pump)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
