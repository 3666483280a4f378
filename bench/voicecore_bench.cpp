// The voice's work per 10 ms frame on one core: packing and reading a frame (the singer's side and
// every listener's), one push and one pull of the playout with all 64 slots busy, the howl
// guard's notch bank with all 8 cuts on, and the relay's once-a-second party delay offer.
//
// Reported for each: the time of one call, its median and 99th percentile in µs (p50_us,
// p99_us), and the allocations per call (allocs_per_call). Goals: a frame packed and read in
// 10 µs, a push and a pull in 20 µs at the 99th percentile; no allocation but the packed frame
// itself (PackFrame returns a new one by design).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "../tests/counting_new.h"
#include "voice/frame.h"
#include "voice/notch.h"
#include "voice/partydelay.h"
#include "voice/playout.h"

namespace palimbrosa::voice {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kN = kFrameSamples;
constexpr int32_t kSinger = 0x1A47E90B;
constexpr int64_t kStart = int64_t{1} << 32;

using Pcm = std::array<int16_t, kN>;

// A voice of count frames: a 200 Hz note with seeded noise on it.
std::vector<Pcm> voice(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-1500, 1500);
  std::vector<Pcm> frames(count);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < kN; ++i) {
      const double n = static_cast<double>(f * kN + i);
      frames[f][i] = static_cast<int16_t>(
          std::lround(7000 * std::sin(2 * std::numbers::pi * n / 80)) + noise(rng));
    }
  }
  return frames;
}

// Times every run of the measured call alone and reports its percentiles and allocations.
class Timings {
 public:
  Timings() { us.reserve(1 << 22); }

  template <class Fn>
  void time(Fn&& fn) {
    const long allocsBefore = testing::AllocationCount();
    const Clock::time_point t0 = Clock::now();
    fn();
    const Clock::time_point t1 = Clock::now();
    allocs += testing::AllocationCount() - allocsBefore;
    calls++;
    if (us.size() < us.capacity())
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  void report(benchmark::State& state) {
    std::sort(us.begin(), us.end());
    const auto at = [&](double p) {
      return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["allocs_per_call"] = calls ? static_cast<double>(allocs) / calls : 0;
  }

 private:
  std::vector<double> us;
  long allocs = 0;
  long calls = 0;
};

void BM_PackAndUnpackFrame(benchmark::State& state) {
  const std::vector<Pcm> frames = voice(100, 1);
  AdpcmState coder;
  Pcm out;
  Timings t;
  int64_t seq = 0;
  for (auto _ : state) {
    const auto& pcm = frames[seq % frames.size()];
    t.time([&] {
      const std::vector<uint8_t> frame =
          PackFrame(seq, kStart + 10 * seq, kSinger, true, pcm, coder);
      UnpackFrame(frame, out.data());
    });
    benchmark::DoNotOptimize(out.data());
    seq++;
  }
  t.report(state);
}
BENCHMARK(BM_PackAndUnpackFrame);

// A listener 10 ms at a time: the frame that arrives, then the slot that plays. The singer's
// clock reads 230 ms ahead of the party's and the delay is the largest, 400 ms, so every one of
// the 64 slots holds a frame when the pull scans them: the most work a pull can meet. With
// lossEvery, one frame in that many never arrives, and the slot is made up from the voice's
// pitch.
void pushAndPull(benchmark::State& state, int lossEvery) {
  constexpr int64_t kAheadMs = 230;
  AdpcmState coder;
  std::vector<std::vector<uint8_t>> frames;
  for (const Pcm& pcm : voice(64, 2))
    frames.push_back(PackFrame(0, 0, kSinger, true, pcm, coder));
  Playout playout;
  playout.SetPartyDelayAt(400, 0);
  Pcm out;
  Timings t;
  int64_t now = kStart;
  int64_t seq = 0;
  const auto step = [&](bool timed) {
    // The frame's sequence and stamp written into a ready frame, so that making it costs nothing.
    std::vector<uint8_t>& frame = frames[seq % frames.size()];
    const uint32_t stamp = static_cast<uint32_t>(now + kAheadMs);
    frame[4] = static_cast<uint8_t>(seq >> 8);
    frame[5] = static_cast<uint8_t>(seq);
    for (int b = 0; b < 4; ++b)
      frame[6 + b] = static_cast<uint8_t>(stamp >> (24 - 8 * b));
    const bool lost = lossEvery > 0 && seq % lossEvery == 0;
    const auto run = [&] {
      if (!lost) playout.Push(frame, now);
      benchmark::DoNotOptimize(playout.PullAt(now, out.data()));
    };
    if (timed)
      t.time(run);
    else
      run();
    if ((now - kStart) % 1000 == 0) playout.Tick(now);
    now += 10;
    seq++;
  };
  for (int i = 0; i < 200; ++i)
    step(false);  // the buffer fills and the delay is applied
  for (auto _ : state)
    step(true);
  t.report(state);
  const PlayoutStats st = playout.Stats();
  state.counters["played_per_pull"] = static_cast<double>(st.Played) / static_cast<double>(seq);
}
void BM_PlayoutPushPull64Busy(benchmark::State& state) {
  pushAndPull(state, 0);
}
void BM_PlayoutPushPull64BusyOneIn20Lost(benchmark::State& state) {
  pushAndPull(state, 20);
}
BENCHMARK(BM_PlayoutPushPull64Busy);
BENCHMARK(BM_PlayoutPushPull64BusyOneIn20Lost);

void BM_NotchBankApply8Cuts(benchmark::State& state) {
  const std::vector<Pcm> frames = voice(100, 3);
  NotchBank bank;
  for (int s = 0; s < NotchBank::kSlots; ++s)
    bank.Add(400 + 700 * s, -12, 16);
  Timings t;
  size_t i = 0;
  for (auto _ : state) {
    Pcm pcm = frames[i++ % frames.size()];
    t.time([&] { bank.Apply(pcm.data(), kN); });
    benchmark::DoNotOptimize(pcm.data());
  }
  t.report(state);
}
BENCHMARK(BM_NotchBankApply8Cuts);

// The relay's offer once a second: a trusted need around 80 ms and raw needs that now and then
// burst far above it, as a room with one phone on poor Wi-Fi.
void BM_PartyDelayOfferTrusted(benchmark::State& state) {
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> jitter(0, 30);
  std::vector<std::pair<int64_t, int64_t>> offers;
  for (int i = 0; i < 4096; ++i)
    offers.emplace_back(70 + jitter(rng), i % 40 < 3 ? 220 + jitter(rng) : 60 + jitter(rng));
  PartyDelay delay;
  Timings t;
  int64_t now = kStart;
  size_t i = 0;
  for (auto _ : state) {
    const auto [trusted, raw] = offers[i++ % offers.size()];
    t.time([&] { benchmark::DoNotOptimize(delay.OfferTrusted(trusted, raw, now)); });
    now += 1000;
  }
  t.report(state);
}
BENCHMARK(BM_PartyDelayOfferTrusted);

}  // namespace
}  // namespace palimbrosa::voice
