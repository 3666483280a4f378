// The hosting PC's responder under a flood of 10,000 datagrams a second: the answers it gives a
// window (the budget holds it to 30) and what each datagram costs it. Through the handler with a
// clock moved by hand (cost per datagram), and through a real socket on loopback (answers that
// reach the flooder, CPU time of the whole process per second of flood).
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#include "discovery/advertiser.h"
#include "discovery/udp.h"
#include "mono/mono.h"

namespace {

using namespace palimbrosa;
using namespace palimbrosa::discovery;

constexpr int kPerSecond = 10000;

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void BM_ResponderHandlesAFlood(benchmark::State& state) {
  mono::Manual clock;
  Advertiser adv("Kitchen", 42901, AdvertiserHooks{[&] { return clock.NowMs(); }, true, {}});
  adv.start("127.0.0.1:0", false);
  const std::string probe = "BROX1|Q|0123456789abcdef";
  const std::string junk = "BROX1|H|Ann|Pixel|0123456789abcdef";
  const UdpAddr from{{127, 0, 0, 9}, 5000};
  int64_t answers = 0, datagrams = 0;
  for (auto _ : state) {
    // One second of flood: half probes, half presence notes.
    for (int i = 0; i < kPerSecond; i++) {
      if (i % 10 == 0) clock.Advance(1);
      adv.onDatagram(i % 2 ? probe : junk, from, [&](std::string_view) { answers++; });
    }
    datagrams += kPerSecond;
  }
  state.counters["answers/window"] =
      benchmark::Counter(static_cast<double>(answers) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(datagrams);
}
BENCHMARK(BM_ResponderHandlesAFlood)->Unit(benchmark::kMillisecond);

void BM_ResponderFloodedOnLoopback(benchmark::State& state) {
  Advertiser adv("Kitchen", 42901, AdvertiserHooks{{}, true, {}});
  adv.start("127.0.0.1:0", false);
  auto flooder = UdpSocket::Open("127.0.0.1", 0, false);
  const UdpAddr to{{127, 0, 0, 1}, adv.DiscoveryPort()};
  const std::string probe = "BROX1|Q|0123456789abcdef";
  char buf[512];
  double answers = 0, cpu = 0;
  for (auto _ : state) {
    const double cpu0 = cpuMs();
    const int64_t t0 = mono::NowMs();
    for (int ms = 0; ms < 1000; ms++) {
      for (int i = 0; i < kPerSecond / 1000; i++)
        (*flooder)->WriteToUDP(probe, to);
      // Paced to the millisecond; the answers are read as they come.
      (*flooder)->SetReadDeadline(t0 + ms + 1);
      while ((*flooder)->ReadFromUDP(buf, sizeof buf).Status == ReadStatus::Ok)
        answers++;
    }
    cpu += cpuMs() - cpu0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["answers/window"] = benchmark::Counter(answers / n);
  state.counters["cpu_ms/s"] = benchmark::Counter(cpu / n);
}
BENCHMARK(BM_ResponderFloodedOnLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
