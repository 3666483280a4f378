// The host's DJ set with a full party: 24 scripted phones on loopback, one of them holding the
// deck. Its sweep of three knobs at 200 commands a second each: the broadcasts a second per effect
// (goal: at most 10) and how late each broadcast leaves beyond its designed moment (at once for a
// command that may go, 100 ms after the last for one that waited; goal: 1 ms at p99); a mix's fire
// to each member's new "state" (goal: 20 ms at p99, every member holding the state at least
// 1,180 ms before the bar line); the last phone's reading of each publication; and the
// allocations of one publication to the 24 lines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/counting_new.h"
#include "../tests/party/host_peers.h"
#include "party/host.h"
#include "wire/djfx.h"

namespace palimbrosa::party {
namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 24;
constexpr int kSweepMs = 3000;
constexpr int kPerSecond = 200;
constexpr int kMixes = 5;
const char* const kKnobs[] = {"lpf", "echo", "eqlo"};

double pick(std::vector<double> v, double pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(std::lround(pct / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

int64_t nowMs() {
  return mono::NowMs();
}

// A host-clock instant on the steady clock the phones' arrivals are read on.
double steadyOf(int64_t hostMs) {
  return static_cast<double>(hostMs - mono::kOffsetMs) +
         static_cast<double>(mono::Base100ns()) / 10000.0;
}

// Reads one phone's lines on a thread of its own and keeps when each "djfx" and "state" came.
class Ear {
 public:
  explicit Ear(std::unique_ptr<hosttest::Peer> p) : peer(std::move(p)) {}
  void Start() {
    task = std::thread([this] {
      while (!stop.load()) {
        std::optional<std::string> line = peer->Next(20ms);
        if (!line) continue;
        const double at =
            static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count()) /
            1000.0;
        base::Result<wire::Object> o = wire::Decode(*line);
        if (!o.ok()) continue;
        const std::string type = wire::OptString(&*o, "type", "");
        std::lock_guard lock(mu);
        if (type == "djfx") fx.emplace_back(at, *o);
        if (type == "state") states.emplace_back(at, *o);
      }
    });
  }
  ~Ear() {
    stop.store(true);
    if (task.joinable()) task.join();
  }
  std::unique_ptr<hosttest::Peer> peer;
  std::mutex mu;
  std::vector<std::pair<double, wire::Object>> fx;
  std::vector<std::pair<double, wire::Object>> states;

 private:
  std::atomic<bool> stop{false};
  std::thread task;
};

double steadyMs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()) /
         1000.0;
}

// Keeps when the host published each effect, on the steady clock.
class Publications : public hosttest::QuietListener, public HostDjSetListener {
 public:
  void OnDjFx(const wire::DjFx& fx) override {
    const double at = steadyMs();
    std::lock_guard lock(mu);
    published.emplace_back(at, fx);
  }
  void OnDjMix(bool, int64_t, int64_t) override {}
  std::mutex mu;
  std::vector<std::pair<double, wire::DjFx>> published;
};

void BM_DjSet(benchmark::State& state) {
  for (auto _ : state) {
    Publications listener;
    int port = -1;
    std::shared_ptr<Host> host = hosttest::RealClockHost(&listener, &port);
    std::vector<std::unique_ptr<Ear>> ears;
    for (int i = 0; i < kPeers; i++) {
      auto p = std::make_unique<hosttest::Peer>("127.0.4." + std::to_string(10 + i), port);
      p->Hello(hosttest::PhoneId(i));
      if (!p->NextOf("nets")) {
        state.SkipWithError("a phone was not admitted");
        return;
      }
      ears.push_back(std::make_unique<Ear>(std::move(p)));
    }
    host->setDj(hosttest::PhoneId(0));
    host->DjLoadFile("fileA", "A", 1000, "192.168.1.20", 8080, true);

    // Allocations of one publication of the host's own hand to the 24 lines, while the phones
    // read nothing yet: the count is the whole process's.
    const long before = ::palimbrosa::testing::AllocationCount();
    constexpr int kOwn = 200;
    for (int i = 0; i < kOwn; i++) {
      wire::DjFx fx;
      fx.Fx = "hpf";
      fx.V = (i % 100) / 100.0;
      fx.On = true;
      host->DjFx(fx);
    }
    state.counters["allocs_per_publication"] =
        static_cast<double>(::palimbrosa::testing::AllocationCount() - before) / kOwn;

    for (auto& ear : ears)
      ear->Start();

    // The sweep: each knob's command n carries n as its ramp, so a broadcast names its command.
    std::map<std::string, std::vector<double>> sentAt;
    const int commands = kSweepMs * kPerSecond / 1000;
    const double start = steadyMs();
    for (int n = 0; n < commands; n++) {
      const double due = start + n * 1000.0 / kPerSecond;
      while (steadyMs() < due)
        std::this_thread::sleep_for(100us);
      for (const char* knob : kKnobs) {
        sentAt[knob].push_back(steadyMs());
        ears[0]->peer->Say(wire::Object{{"type", "cmd_djfx"},
                                        {"fx", knob},
                                        {"v", (n % 1000) / 1000.0},
                                        {"on", true},
                                        {"ramp", n}});
      }
    }
    std::this_thread::sleep_for(300ms);

    // Per knob, from the host's own publications: the broadcasts a second and how late each left
    // beyond its designed moment; and each publication to the last phone's reading of it.
    std::vector<double> late;
    std::vector<double> heard;
    int most = 0;
    {
      std::lock_guard lock(listener.mu);
      std::map<std::string, std::vector<std::pair<double, int64_t>>> byKnob;
      std::map<std::pair<std::string, int64_t>, double> publishedAt;
      for (const auto& [at, fx] : listener.published) {
        if (!sentAt.count(fx.Fx)) continue;
        byKnob[fx.Fx].emplace_back(at, fx.Ramp);
        publishedAt[{fx.Fx, fx.Ramp}] = at;
      }
      for (const auto& [knob, got] : byKnob) {
        for (size_t i = 0; i < got.size(); i++) {
          const double sent = sentAt[knob][static_cast<size_t>(got[i].second)];
          const double designed = i == 0 ? sent : std::max(sent, got[i - 1].first + 100);
          late.push_back(got[i].first - designed);
          int inSecond = 0;
          for (size_t j = i; j < got.size() && got[j].first < got[i].first + 1000; j++)
            inSecond++;
          most = std::max(most, inSecond);
        }
      }
      Ear& ear = *ears.back();
      std::lock_guard earLock(ear.mu);
      for (const auto& [at, o] : ear.fx) {
        const auto it =
            publishedAt.find({wire::OptString(&o, "fx", ""), wire::OptInt64(&o, "ramp", -1)});
        if (it != publishedAt.end()) heard.push_back(at - it->second);
      }
    }
    state.counters["broadcasts_per_s_per_effect_max"] = most;
    state.counters["broadcast_late_p99_ms"] = pick(late, 99);
    state.counters["broadcast_late_max_ms"] = pick(late, 100);
    state.counters["broadcast_to_member_p99_ms"] = pick(heard, 99);

    // Mixes: five files queued, each mixed in once its copy wait is over.
    for (int i = 0; i < kMixes; i++)
      host->QueueAdd(
          "Bo", hosttest::PhoneId(1),
          wire::FileQueueItem("fileM" + std::to_string(i), 1000, "192.168.1.20", 8080, "M"));
    std::vector<double> fireLag;
    double leastAhead = 1e9;
    for (int i = 0; i < kMixes; i++) {
      const wire::PlaybackState st = host->State();
      const double atPos = static_cast<double>(st.PosAt(nowMs()) + 5000);
      const MixArm arm = host->DjMixNextWith(0, 120, 0, 0, 120, "", 0, atPos);
      if (!arm.ok) {
        state.SkipWithError("a mix did not arm");
        break;
      }
      // Wait for every member's new state.
      const auto isNew = [&](const wire::Object& o) {
        return wire::OptInt64(&o, "anchorMs", 0) == arm.barAt;
      };
      hosttest::Eventually(
          [&] {
            for (auto& e : ears) {
              std::lock_guard lock(e->mu);
              if (std::none_of(e->states.begin(), e->states.end(),
                               [&](const auto& s) { return isNew(s.second); }))
                return false;
            }
            return true;
          },
          10s);
      for (auto& e : ears) {
        std::lock_guard lock(e->mu);
        for (const auto& [at, o] : e->states) {
          if (!isNew(o)) continue;
          fireLag.push_back(at - steadyOf(arm.pubAt));
          leastAhead = std::min(leastAhead, steadyOf(arm.barAt) - at);
        }
      }
    }
    state.counters["mix_fire_to_state_p99_ms"] = pick(fireLag, 99);
    state.counters["mix_state_before_bar_min_ms"] = leastAhead;
    ears.clear();
    host->Stop();
  }
}
BENCHMARK(BM_DjSet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::party
