// How long a scan takes to report a party by each of its roads, on a LAN of network namespaces
// (one host, one scanner): the hello to a responder without mDNS, the mDNS browse of a service
// offered by an independent library (python3-zeroconf), the TCP sweep of a bare listener. 50 scans
// a road, each a fresh Scanner; the figure is the ms from Start to the report, p50 and p95. The
// first screen lists a party within 2 s of its scan's start by the hello road: hello_p95_ms must
// stay under 2000. Needs root and iproute2, like the namespace tests.
// The namespace helpers name a script of the discovery tests that this file does not use.
#define TEST_SOURCE_DIR ""
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "../tests/discovery/netns.h"
#include "discovery/advertiser.h"
#include "discovery/scanner.h"
#include "mono/mono.h"

namespace palimbrosa::discovery {
namespace {

using testing::Lan;

constexpr int kScans = 50;
constexpr int64_t kGiveUpMs = 10000;

const std::string kGarden =
    (std::filesystem::path(__FILE__).parent_path() / "../tests/discovery_e2e/garden.py").string();

// The first report of a scan and when it came.
struct First : FoundListener, FoundHowListener {
  void OnFound(const std::string&, const std::string&, int) override {}
  void OnScanQuiet() override {}
  void OnFoundHow(const std::string&, const std::string&, int, const std::string& how) override {
    std::lock_guard lock(mu);
    if (!at) {
      at = mono::NowMs();
      road = how;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int64_t> at;
  std::string road;
};

// Runs kScans scans from member 2, each until its first report; the ms of those by `road`.
std::vector<double> scans(Lan& lan, const std::string& road, int64_t pauseMs) {
  std::vector<double> ms;
  lan.member(2).enter([&] {
    for (int i = 0; i < kScans; i++) {
      First f;
      Scanner s(&f);
      const int64_t t0 = mono::NowMs();
      s.Start();
      {
        std::unique_lock lock(f.mu);
        f.cv.wait_for(lock, std::chrono::milliseconds(kGiveUpMs), [&] { return f.at.has_value(); });
        if (f.at && f.road == road) ms.push_back(static_cast<double>(*f.at - t0));
      }
      s.Stop();
      // An mDNS responder answers the same record on the group at most once a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  });
  return ms;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = pct(ms, 0.50);
  state.counters["p95_ms"] = pct(ms, 0.95);
  state.counters["found"] = static_cast<double>(ms.size());
  state.counters["scans"] = kScans;
}

#define SKIP_WITHOUT_LAN(lan)                                                   \
  if (!(lan).failure().empty()) {                                               \
    state.SkipWithError(("the LAN of namespaces: " + (lan).failure()).c_str()); \
    return;                                                                     \
  }

void BM_ScanByHello(benchmark::State& state) {
  for (auto _ : state) {
    Lan lan(2);
    SKIP_WITHOUT_LAN(lan);
    std::unique_ptr<Advertiser> host;
    lan.member(1).enter([&] {
      host = std::make_unique<Advertiser>("Kitchen", 42901);
      host->start("0.0.0.0:" + std::to_string(kDiscoveryPort), false);
    });
    const std::vector<double> ms = scans(lan, kByHello, 100);
    host->Stop();
    report(state, ms);
    state.counters["p95_within_2s"] = pct(ms, 0.95) >= 0 && pct(ms, 0.95) <= 2000;
  }
}
BENCHMARK(BM_ScanByHello)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScanByMdns(benchmark::State& state) {
  for (auto _ : state) {
    Lan lan(2);
    SKIP_WITHOUT_LAN(lan);
    testing::Child garden(lan.member(1).exec(
        {testing::kPython, kGarden, Lan::ip(1), "Garden", "42905"}));
    if (garden.readLine().value_or("") != "ready") {
      state.SkipWithError("the zeroconf service did not start (python3-zeroconf)");
      return;
    }
    report(state, scans(lan, kByMdns, 1100));
  }
}
BENCHMARK(BM_ScanByMdns)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScanBySweep(benchmark::State& state) {
  for (auto _ : state) {
    Lan lan(2);
    SKIP_WITHOUT_LAN(lan);
    const int fd = testing::ListenIn(lan.member(1), 42901);
    if (fd < 0) {
      state.SkipWithError("could not listen on 42901 in the host's namespace");
      return;
    }
    report(state, scans(lan, kBySweep, 100));
    close(fd);
  }
}
BENCHMARK(BM_ScanBySweep)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa::discovery
