// Songs copied between two devices over a 200 Mbit/s link (two network namespaces joined by a
// veth pair shaped with tc's token bucket): the share of the link one 80 MB copy and eight 10 MB
// copies at once reach (goal: at least 0.8), how much the serving process grows meanwhile (goal:
// at most 8 MB) and the allocations per 64 KiB piece sent (goal: 0), and the time AddFile takes
// for 80 MB (goal: at most 1 s).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/counting_new.h"
#include "../tests/netns_thread.h"
#include "../tests/netpair.h"
#include "filesrv/cache.h"
#include "filesrv/server.h"

namespace palimbrosa::filesrv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLinkBitsPerSecond = 200e6;

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The sharer in namespace 0 (10.45.0.1), the copier in 1 (10.45.0.2); 0's end sends at 200 Mbit/s.
class Link {
 public:
  Link()
      : shaped_(pair_.ok() &&
                run("ip netns exec " + pair_.ns(0) + " tc qdisc add dev " + pair_.end(0) +
                    " root tbf rate 200mbit burst 256kb latency 50ms")) {}
  bool ok() const { return shaped_; }
  std::string ns(int i) const { return pair_.ns(i); }

 private:
  testing::NetPair pair_{"fc", "10.45.0"};
  bool shaped_;
};

std::string songBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  s[0] = static_cast<char>(0xFF);
  s[1] = static_cast<char>(0xFB);
  return s;
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      return kb;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

std::string tempDir() {
  char name[] = "/tmp/filecopyXXXXXX";
  return mkdtemp(name);
}

// copies songs of size bytes at once from a to b; reports the share of the link they reach.
void copyAtOnce(benchmark::State& state, int copies, size_t size) {
  Link link;
  if (!link.ok()) {
    state.SkipWithError("no network namespaces or tc (root, ip(8) and tc(8) are needed)");
    return;
  }
  const std::string shared = tempDir(), media = tempDir();
  Server server;
  int port = 0;
  for (int i = 0; i < copies; i++) {
    const std::string path = shared + "/" + std::to_string(i) + ".mp3";
    std::ofstream(path, std::ios::binary) << songBytes(size, static_cast<unsigned>(i + 1));
    server.Register("song" + std::to_string(i), path);
  }
  palimbrosa::testing::RunInNetns(link.ns(0), [&] { port = server.Start().ok() ? server.Port() : 0; });
  double seconds = 0;
  long grownKb = 0, allocations = 0;
  bool whole = true;
  for (auto _ : state) {
    palimbrosa::testing::RunInNetns(link.ns(1), [&] {
      Cache cache(media, 1LL << 40);
      const long rss = rssKb();
      const long allocs = palimbrosa::testing::AllocationCount();
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int i = 0; i < copies; i++) {
        threads.emplace_back([&, i] {
          auto got = cache.Fetch({}, "10.45.0.1", port, "song" + std::to_string(i), nullptr);
          if (!got.ok()) whole = false;
        });
      }
      for (auto& t : threads) t.join();
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      grownKb = rssKb() - rss;
      allocations = palimbrosa::testing::AllocationCount() - allocs;
    });
    state.SetIterationTime(seconds);
  }
  if (!whole) state.SkipWithError("a copy failed");
  const double pieces = static_cast<double>(copies) * static_cast<double>(size) / 65536.0;
  state.counters["link_share"] =
      static_cast<double>(copies) * static_cast<double>(size) * 8 / seconds / kLinkBitsPerSecond;
  state.counters["grown_MB"] = static_cast<double>(grownKb) / 1024.0;
  // Both ends live in this process: what a copy allocates once (its buffer, its names) shows as
  // a few per copy and a small fraction of one per piece; anything per piece would show as 1 or
  // more.
  state.counters["allocs_per_copy"] = static_cast<double>(allocations) / copies;
  state.counters["allocs_per_piece"] = static_cast<double>(allocations) / pieces;
  run("rm -rf " + shared + " " + media);
}

void BM_OneCopyOf80MB(benchmark::State& state) {
  copyAtOnce(state, 1, 83886080);
}
BENCHMARK(BM_OneCopyOf80MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EightCopiesOf10MBAtOnce(benchmark::State& state) {
  copyAtOnce(state, 8, 10485760);
}
BENCHMARK(BM_EightCopiesOf10MBAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AddFileOf80MB(benchmark::State& state) {
  const std::string picked = tempDir(), media = tempDir();
  const std::string path = picked + "/big.mp3";
  std::ofstream(path, std::ios::binary) << songBytes(83886080, 9);
  for (auto _ : state) {
    state.PauseTiming();
    run("rm -f " + media + "/*");
    state.ResumeTiming();
    Cache cache(media, 1LL << 40);
    auto added = cache.AddFile(path);
    if (!added.ok()) state.SkipWithError(added.error().c_str());
  }
  run("rm -rf " + picked + " " + media);
}
BENCHMARK(BM_AddFileOf80MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::filesrv
