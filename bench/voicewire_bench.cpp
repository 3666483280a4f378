// The voice on the wire: the relay's fan-out of one frame to 64 listeners on loopback, and the
// whole road in network namespaces (relay, singer, one listener whose renderer reports 15 ms of
// output latency) with a 440 Hz tone captured at real pace.
//
// Reported: the fan-out's time per frame, median and 99th percentile in µs (p50_us, p99_us);
// the road's settled party voice delay (delay_ms) and how far from its capture + that delay
// each voiced chunk is heard (err_p50_ms, err_p95_ms). Goals: fan-out ≤ 1 ms at the 99th
// percentile; the delay settles at ≤ 40 ms with an error ≤ 1 ms at the 95th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// No program is started: the voice objects run inside the benchmark.
#define PALIMBROSA_DRIVER "/bin/false"
#include "../tests/netns_thread.h"
#include "../tests/party_e2e/lab.h"
#include "../tests/voice/udppeer.h"
#include "../tests/voice/voiceroad.h"
#include "voice/hash.h"
#include "voice/listener.h"
#include "voice/relay.h"
#include "voice/sender.h"

namespace palimbrosa::voice {
namespace {

using Steady = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_FanOutTo64Listeners(benchmark::State& state) {
  RelayConfig c;
  c.Addr = "127.0.0.1:0";
  c.PollMs = -1;
  std::shared_ptr<Relay> relay = NewRelay(c);
  if (!relay->Start().ok()) {
    state.SkipWithError("the relay cannot bind on loopback");
    return;
  }
  std::vector<std::unique_ptr<udptest::UdpPeer>> ears;
  for (int i = 0; i < 64; ++i) {
    ears.push_back(std::make_unique<udptest::UdpPeer>("127.0.0.1"));
    ears.back()->SendTo(Hello(HashID("pc-ear" + std::to_string(i)), 0), relay->LocalAddr());
  }
  if (!udptest::WaitUntil([&] { return relay->ListenerCount() == 64; })) {
    state.SkipWithError("the listeners did not register");
    return;
  }
  relay->SetSinger("pc-singer", "");
  std::vector<int16_t> pcm(kFrameSamples, 700);
  AdpcmState st;
  const std::vector<uint8_t> frame = PackFrame(1, MonoMs(), HashID("pc-singer"), true, pcm, st);
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const Steady::time_point t0 = Steady::now();
    relay->OfferFromSinger(frame);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  relay->Stop();
}
BENCHMARK(BM_FanOutTo64Listeners)->Unit(benchmark::kMicrosecond);

void BM_TheRoadInNamespaces(benchmark::State& state) {
  for (auto _ : state) {
    e2e::Lab lab(3);
    if (!lab.ok()) {
      state.SkipWithError("no network namespaces here (run inside make bench)");
      return;
    }
    const std::string relayAt = "10.42.0.1:42903";
    std::shared_ptr<Relay> relay;
    std::shared_ptr<Listener> ear;
    std::mutex mu;
    std::vector<Chunk> chunks;  // under mu
    testing::RunInNetns(lab.ns(1), [&] {
      RelayConfig c;
      c.Addr = relayAt;
      c.PollMs = 200;
      c.Trusted = [] { return std::vector<std::string>{"pc-ear"}; };
      c.OnPartyDelay = [&](const PartyDelayChange& ch) {
        if (ear) ear->SetPartyDelayAt(ch.DelayMs, ch.AtMs);
      };
      relay = NewRelay(c);
      (void)relay->Start();
      relay->SetSinger("pc-singer", "10.42.0.2");
    });
    testing::RunInNetns(lab.ns(3), [&] {
      ListenerConfig c;
      c.MyID = "pc-ear";
      c.RelayAddr = relayAt;
      c.OnChunk = [&](const Chunk& ch) {
        std::lock_guard lock(mu);
        chunks.push_back(ch);
      };
      ear = NewListener(c);
      ear->SetOutputLatencyMs(15);
      (void)ear->Start();
    });
    std::shared_ptr<Sender> sender;
    testing::RunInNetns(lab.ns(2), [&] {
      SenderConfig c;
      c.SingerID = "pc-singer";
      c.RelayAddr = relayAt;
      if (auto made = NewSender(c); made.ok()) sender = *made;
    });
    if (!relay->IsRunning() || !ear->IsRunning() || !sender) {
      state.SkipWithError("the road could not be built");
      return;
    }
    // 1.5 s of a quiet room, then 4 s of the tone, in 10 ms blocks handed over as each ends.
    const int64_t t0 = (MonoMs() + 29) / 10 * 10;
    std::vector<int16_t> block(kFrameSamples);
    for (int k = 0; k < 550; ++k) {
      const int64_t captured = t0 + 10 * k;
      for (int i = 0; i < kFrameSamples; ++i)
        block[i] = k < 150
                       ? static_cast<int16_t>((i * 37 + k * 11) % 161 - 80)
                       : static_cast<int16_t>(std::lround(
                             3000 * road::toneAt(static_cast<double>(captured) + i / 16.0, t0)));
      while (MonoMs() < captured + 10)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      (void)sender->Push(block, captured);
    }
    sender->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ear->Stop();
    state.counters["delay_ms"] = static_cast<double>(relay->PartyDelayMs());
    relay->Stop();
    std::vector<double> errors;
    for (const Chunk& c : chunks)
      if (c.Voice && static_cast<double>(c.Stamp) >= static_cast<double>(t0) + 2500)
        if (const double e = road::chunkError(c, t0); !std::isnan(e)) errors.push_back(std::abs(e));
    state.counters["err_p50_ms"] = percentile(errors, 0.5);
    state.counters["err_p95_ms"] = percentile(errors, 0.95);
    state.counters["chunks_judged"] = static_cast<double>(errors.size());
  }
}
BENCHMARK(BM_TheRoadInNamespaces)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::voice
