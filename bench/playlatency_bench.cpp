// This PC's playback latency on a null sink, with the capture of its own sound off and on: the
// capture records our streams through their monitors and must leave them exactly as they were.
// This process plays a low-latency stream (so the capture finds it in our process tree) with a
// click every 250 ms; a recorder of the sink's monitor, asking for 0.5 ms fragments, stamps each
// click as the sink renders it. The figure is the time from the click's write to its rendering
// (p50, p95, ms), and what the server itself reports as the stream's latency. A real pulseaudio
// server is started for the run, as the capture's tests do.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/loopback/pulse_server.h"
#include "loopback/loopback.h"

namespace palimbrosa::loopback {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSinkRate = 50000;          // the null sink's own rate: no resampling on either side
constexpr int kBlock = kSinkRate / 400;   // 2.5 ms written at a time
constexpr int kClickEvery = 100;      // blocks: a click every 250 ms
constexpr int kClicks = 120;          // 30 s a round
constexpr int kFragment = kSinkRate / 2000;  // the recorder's 0.5 ms

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Round {
  std::vector<double> latency;   // write to rendering, ms
  std::vector<double> reported;  // the server's latency of the playback stream, ms
};

// kClicks clicks played and heard; empty when the server could not be reached.
Round playClicks() {
  Round r;
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kSinkRate, 1};
  const uint32_t bytesPerMs = kSinkRate * sizeof(float) / 1000;
  pa_buffer_attr play{static_cast<uint32_t>(-1), 20 * bytesPerMs, static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  pa_buffer_attr rec{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                     static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                     kFragment * sizeof(float)};
  int err = 0;
  pa_simple* out = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "room", "clicks", &format,
                                 nullptr, &play, &err);
  pa_simple* ear = pa_simple_new(nullptr, "bench-ear", PA_STREAM_RECORD, "room.monitor", "ear",
                                 &format, nullptr, &rec, &err);
  if (!out || !ear) {
    if (out) pa_simple_free(out);
    if (ear) pa_simple_free(ear);
    return r;
  }
  std::mutex mu;
  std::vector<Clock::time_point> written, heard;  // under mu
  std::atomic<bool> done{false};
  std::thread listen([&] {
    float buf[kFragment];
    bool inClick = false;
    while (!done && pa_simple_read(ear, buf, sizeof buf, &err) == 0) {
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < kFragment; i++) {
        const bool loud = buf[i] > 0.5f;
        if (loud && !inClick) {
          // The sample's own instant: the fragment arrived as its last sample was rendered.
          std::lock_guard lock(mu);
          heard.push_back(now - std::chrono::microseconds((kFragment - 1 - i) * 1000000 / kSinkRate));
        }
        inClick = loud;
      }
    }
  });
  std::vector<float> silence(kBlock, 0.0f), click(kBlock, 0.0f);
  for (int i = 0; i < 25; i++)
    click[static_cast<size_t>(i)] = 0.9f;
  // A second of silence first: the stream and the sink settle.
  for (int b = 0; b < 400 + kClicks * kClickEvery; b++) {
    const bool isClick = b >= 400 && (b - 400) % kClickEvery == 0;
    const std::vector<float>& block = isClick ? click : silence;
    if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &err) != 0) break;
    if (isClick) {
      std::lock_guard lock(mu);
      written.push_back(Clock::now());
      r.reported.push_back(static_cast<double>(pa_simple_get_latency(out, &err)) / 1000.0);
    }
  }
  pa_simple_drain(out, &err);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  listen.join();
  pa_simple_free(out);
  pa_simple_free(ear);
  // Pairs each write with the first rendering after it (a click is 250 ms from the next).
  size_t h = 0;
  for (const Clock::time_point w : written) {
    while (h < heard.size() && heard[h] < w)
      h++;
    if (h < heard.size() && ms(w, heard[h]) < 200) r.latency.push_back(ms(w, heard[h]));
  }
  return r;
}

void BM_PlaybackLatency(benchmark::State& state) {
  const bool captureOn = state.range(0) != 0;
  testing::PulseServer server;
  if (!server.Ready()) {
    state.SkipWithError("pulseaudio did not start");
    return;
  }
  testing::ScopedEnv env(server.Env());
  Round all;
  int64_t captured = 0;
  for (auto _ : state) {
    std::shared_ptr<Capture> cap;
    std::atomic<int64_t> frames{0};
    if (captureOn) {
      auto started = Start([&](std::span<const float> s, int, int64_t) {
        frames += static_cast<int64_t>(s.size());
      });
      if (!started.ok()) {
        state.SkipWithError(started.error().c_str());
        return;
      }
      cap = *started;
    }
    Round r = playClicks();
    if (cap) cap->Stop();
    captured += frames;
    if (r.latency.empty()) {
      state.SkipWithError("no click was heard on the sink's monitor");
      return;
    }
    all.latency.insert(all.latency.end(), r.latency.begin(), r.latency.end());
    all.reported.insert(all.reported.end(), r.reported.begin(), r.reported.end());
  }
  state.counters["p50_ms"] = pct(all.latency, 0.5);
  state.counters["p95_ms"] = pct(all.latency, 0.95);
  state.counters["server_p50_ms"] = pct(all.reported, 0.5);
  state.counters["clicks"] = static_cast<double>(all.latency.size());
  // The capture really recorded the clicks' stream (frames at 44.1 kHz).
  state.counters["captured_s"] = static_cast<double>(captured) / loopback::kRate;
}
BENCHMARK(BM_PlaybackLatency)->ArgName("capture")->Arg(0)->Arg(1)->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa::loopback
