// The discovery readers that stand between the network and the responder, and the LAN lookup
// that the first screen makes on each round. The responder's flood budget and the first screen's
// 2 s round rest on these: each reports calls per second, and the LAN lookup its latency as the
// real interface list of this machine gives it.
#include <benchmark/benchmark.h>

#include <string>

#include "discovery/datagrams.h"
#include "discovery/localnet.h"
#include "discovery/mdns.h"
#include "discovery/hostile.h"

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

// What one datagram of a flood costs the browse and the host watch: the 8,943-byte response
// whose pointers name one 64-label name 398 times, and the same trick within the 255-byte name
// limit. Bytes per second counts the text the decode produced (none when it failed).
void decodeHostile(benchmark::State& state, const std::string& msg) {
  int64_t text = 0;
  for (auto _ : state) {
    auto m = decodeMessage(msg);
    if (m.ok())
      for (const dnsRecord& r : m->Answers)
        text += static_cast<int64_t>(r.Name.size() + r.Target.size());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(text);
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeExpandingResponse(benchmark::State& state) {
  decodeHostile(state, testing::ExpandingResponse());
}

void BM_DecodeExpandingWithinNameLimit(benchmark::State& state) {
  decodeHostile(state, testing::ExpandingWithinNameLimit());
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
BENCHMARK(BM_DecodeExpandingResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeExpandingWithinNameLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalNet)->Unit(benchmark::kMicrosecond);

}  // namespace
