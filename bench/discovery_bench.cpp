// The discovery readers that stand between the network and the responder, and the LAN lookup
// that the first screen makes on each round. The responder's flood budget and the first screen's
// 2 s round rest on these: each reports calls per second, and the LAN lookup its latency as the
// real interface list of this machine gives it.
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/datagrams.h"
#include "discovery/localnet.h"
#include "discovery/mdns.h"

namespace {

using namespace palimbrosa::discovery;

void BM_ParseProbe(benchmark::State& state) {
  const std::string probe = "BROX1|Q|0123456789ABCDEF";
  for (auto _ : state)
    benchmark::DoNotOptimize(ParseProbe(probe));
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseProbeRefused(benchmark::State& state) {
  // What a flood of junk costs: a full-size datagram of many fields.
  std::string junk;
  while (junk.size() < 250)
    junk += "BROX1|";
  for (auto _ : state)
    benchmark::DoNotOptimize(ParseProbe(junk));
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseDialMe(benchmark::State& state) {
  const std::string bytes = BuildDialMe(DialMe{"pc-0011223344556677", "Ana", "pc-8899aabbccddeeff",
                                               "Kitchen", "192.168.1.20:42901", 40001, 7});
  for (auto _ : state)
    benchmark::DoNotOptimize(ParseDialMe(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeMessage(benchmark::State& state) {
  const std::string answer =
      serviceAnswer(0, "Kitchen._palimbrosa._tcp.local", "_palimbrosa._tcp.local",
                    "den-pc.local", 42901, 120, {192, 168, 1, 20},
                    {"app=palimbrosa", "ver=44", "cb=1"});
  for (auto _ : state)
    benchmark::DoNotOptimize(decodeMessage(answer));
  state.SetItemsProcessed(state.iterations());
}

void BM_LocalNet(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(LocalNet());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseProbe);
BENCHMARK(BM_ParseProbeRefused);
BENCHMARK(BM_ParseDialMe);
BENCHMARK(BM_DecodeMessage);
BENCHMARK(BM_LocalNet)->Unit(benchmark::kMicrosecond);

}  // namespace
