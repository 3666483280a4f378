// The voice's page messages on their hot paths: a microphone block read for the sender (every
// 20 ms) and a chunk built for the page's speaker (every 10 ms). Each reports its p99 in µs;
// both must stay at or under 100 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "app/karaoke/karrun.h"
#include "livesync/envelope.h"

namespace {

using namespace palimbrosa;

// Runs fn once per iteration and reports the iterations' 99th percentile in µs.
template <class Fn>
void withP99(benchmark::State& state, Fn fn) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}

void BM_MicBlockRead(benchmark::State& state) {
  // The page's block: 320 samples, 20 ms at 16 kHz.
  std::vector<uint8_t> bytes(640);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  const wire::Object m{{"m", "voiceIn"}, {"at", 123456.5}, {"rate", 16000},
                       {"pcm", livesync::Encode(bytes)}};
  withP99(state, [&] { benchmark::DoNotOptimize(app::micBlockOf(m)); });
}
BENCHMARK(BM_MicBlockRead);

void BM_ChunkMessage(benchmark::State& state) {
  voice::Chunk c;
  c.Samples = 160;
  c.PCM.assign(160, 1234);
  c.Voice = true;
  c.AtMs = 98765.25;
  withP99(state, [&] {
    c.Seq++;
    benchmark::DoNotOptimize(app::karChunkMessage(c));
  });
}
BENCHMARK(BM_ChunkMessage);

}  // namespace
