// The howl guard's cost per 10 ms frame: Analyze while it only listens, and while it follows a
// test (the frame that ends a test builds its log line and is counted apart). Each row reports
// p50_us and p99_us of single calls and allocs_per_call, which should read 0. The capture chain's
// whole frame must stay within 1 ms at p99 on one core, a tenth of the frame's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "../tests/counting_new.h"
#include "voice/guard.h"
#include "voice/level.h"
#include "voice/micchain.h"
#include "voice/notch.h"

namespace {

using namespace palimbrosa::voice;

constexpr int kRate = 16000;
constexpr int kFrame = 160;

// Seconds of a sung vowel (220 Hz and its harmonics), a steady 1000 Hz tone from elsewhere in
// the room and a little noise: the guard tests the tone every 3.2 s and refuses it each time.
std::vector<int16_t> roomSound(int seconds) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 5);
  std::vector<int16_t> out(size_t(seconds) * kRate);
  for (size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / kRate;
    double v = 3000 * std::sin(2 * std::numbers::pi * 1000 * t) + noise(rng);
    for (int h = 1; 220 * h < 7500; ++h)
      v += 1500.0 / h * std::sin(2 * std::numbers::pi * 220 * h * t + 0.7 * h * h);
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

// The share p (0..1) of the sorted values.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

// Per-call figures of one row: microseconds of each measured call and the allocations they made.
struct Calls {
  std::vector<double> us;
  long allocations = 0;

  void Report(benchmark::State& state) const {
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["allocs_per_call"] = us.empty() ? 0 : double(allocations) / double(us.size());
    state.counters["calls"] = double(us.size());
  }
};

enum class GuardRow { kIdle, kTesting };

void BM_GuardAnalyze(benchmark::State& state) {
  const auto row = static_cast<GuardRow>(state.range(0));
  static const std::vector<int16_t> sound = roomSound(30);
  Calls calls;
  for (auto _ : state) {
    NotchBank bank;
    Level level;
    FeedbackGuard guard(kRate, bank, level);
    for (size_t at = 0; at + kFrame <= sound.size(); at += kFrame) {
      const bool wasTesting = guard.Testing();
      const int endedBefore = guard.Counts().Refusals + guard.Counts().Unknowns;
      const long allocated = palimbrosa::testing::AllocationCount();
      const auto start = std::chrono::steady_clock::now();
      guard.Analyze(&sound[at], kFrame, true, int64_t(at / kFrame) * 10, 1.0, 10);
      const auto end = std::chrono::steady_clock::now();
      const long made = palimbrosa::testing::AllocationCount() - allocated;
      const bool ended = guard.Counts().Refusals + guard.Counts().Unknowns != endedBefore;
      const bool wanted =
          row == GuardRow::kIdle ? !wasTesting && !guard.Testing() : wasTesting && !ended;
      if (!wanted) continue;
      calls.us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      calls.allocations += made;
    }
  }
  calls.Report(state);
}

BENCHMARK(BM_GuardAnalyze)
    ->Arg(int(GuardRow::kIdle))
    ->Arg(int(GuardRow::kTesting))
    ->ArgName("testing")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Seconds of a singer at a capture rate: 400 ms of a quiet room while the gate learns it, then a
// sung vowel (220 Hz and its harmonics) with a little noise.
std::vector<int16_t> singerAt(int rate, int seconds) {
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 20);
  std::vector<int16_t> out(size_t(seconds) * size_t(rate));
  for (size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / rate;
    double v = noise(rng);
    if (t >= 0.4)
      for (int h = 1; 220 * h < 7500; ++h)
        v += 1500.0 / h * std::sin(2 * std::numbers::pi * 220 * h * t + 0.7 * h * h);
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

// The capture chain's Chunk of one 20 ms block at the capture rate (the argument): two whole
// frames at 16 kHz, each gated, analysed by the guard, levelled, cut and packed. Its owner keeps
// the frames' vector, so allocs_per_call should read 2 (each frame's bytes, by design);
// p99_us should stay within 2 ms, two frames of 1 ms.
void BM_MicChainChunk(benchmark::State& state) {
  const int rate = int(state.range(0));
  const std::vector<int16_t> sound = singerAt(rate, 30);
  const size_t block = size_t(rate) / 50;
  Calls calls;
  std::vector<MicFrame> frames;
  frames.reserve(8);
  for (auto _ : state) {
    MicChain chain("pc-0123456789abcdef", rate, 0);
    int64_t mono = 0;
    for (size_t at = 0; at + block <= sound.size(); at += block) {
      mono += 20;
      const long allocated = palimbrosa::testing::AllocationCount();
      const auto start = std::chrono::steady_clock::now();
      chain.Chunk({&sound[at], block}, mono, mono, mono - 30, frames);
      const auto end = std::chrono::steady_clock::now();
      calls.allocations += palimbrosa::testing::AllocationCount() - allocated;
      calls.us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  calls.Report(state);
}

BENCHMARK(BM_MicChainChunk)
    ->Arg(16000)
    ->Arg(48000)
    ->ArgName("rate")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
