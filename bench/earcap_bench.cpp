// The microphone window on a real PulseAudio server started for the run, with a pipe source
// that this process feeds on the monotonic clock (as the capture's tests do):
// - accuracy: each click of a window placed by StartMs against the instant it was written
//   (the error's median and p95, ms, over several windows);
// - cost: this process's CPU time over one 10 s window, the FIFO's writer in another process;
// - the cutter alone: one add of a batch of 64 packets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "../tests/earcap/mic_fixture.h"
#include "earcap/cutter.h"
#include "earcap/earcap.h"
#include "mono/mono.h"

namespace palimbrosa::earcap {
namespace {

using namespace earcap::testing;

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_StartMsAgainstWrittenClicks(benchmark::State& state) {
  PipeMic mic;
  if (!mic.loaded()) {
    state.SkipWithError("pulseaudio with a pipe source did not start");
    return;
  }
  PipeWriter writer(mic.fifo(), kRate / 4);  // a click every 250 ms
  std::vector<double> errors, signedErrors;
  int windows = 0, holes = 0, estimated = 0;
  for (auto _ : state) {
    for (int i = 0; i < 6; i++) {
      auto r = Record(mono::NowMs() + 1500, 3000);
      if (!r.ok()) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      windows++;
      holes += r->Holes;
      estimated += r->EstimatedSamples;
      for (int64_t k : ClickStarts(r->PCM)) {
        const double at = r->StartMs + static_cast<double>(k) * 1000.0 / r->Rate;
        const double n = std::round((at - writer.sampleMs(writer.clickSample(0))) / 250.0);
        const double e = at - writer.sampleMs(writer.clickSample(static_cast<int64_t>(n)));
        signedErrors.push_back(e);
        errors.push_back(std::abs(e));
      }
    }
  }
  state.counters["median_ms"] = pct(signedErrors, 0.5);
  state.counters["abs_p50_ms"] = pct(errors, 0.5);
  state.counters["abs_p95_ms"] = pct(errors, 0.95);
  state.counters["clicks"] = static_cast<double>(errors.size());
  state.counters["windows"] = windows;
  state.counters["holes"] = holes;
  state.counters["estimated"] = estimated;
}
BENCHMARK(BM_StartMsAgainstWrittenClicks)->Iterations(1)->Unit(benchmark::kSecond);

int64_t cpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Silence into the FIFO in 2 ms chunks, from a child process, for seconds.
pid_t feed(const std::string& fifo, int seconds) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  std::vector<int16_t> chunk(kRate / 500, 0);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int k = 0; fd >= 0 && k < seconds * 500; k++) {
    next.tv_nsec += 2'000'000;
    if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, next.tv_sec++;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (::write(fd, chunk.data(), chunk.size() * 2) < 0) break;
  }
  ::_exit(0);
}

void BM_CpuPer10sWindow(benchmark::State& state) {
  PipeMic mic;
  if (!mic.loaded()) {
    state.SkipWithError("pulseaudio with a pipe source did not start");
    return;
  }
  const pid_t feeder = feed(mic.fifo(), 15);
  std::vector<double> cpuMs;
  for (auto _ : state) {
    const int64_t before = cpuNs();
    auto r = Record(mono::NowMs() + 1400, 10000);
    cpuMs.push_back(static_cast<double>(cpuNs() - before) / 1e6);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  ::kill(feeder, SIGTERM);
  ::waitpid(feeder, nullptr, 0);
  state.counters["cpu_ms"] = pct(cpuMs, 0.5);
  state.counters["cpu_percent"] = pct(cpuMs, 0.5) / 114.0;  // over the call's 11.4 s
}
BENCHMARK(BM_CpuPer10sWindow)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CutterAdd64Packets(benchmark::State& state) {
  constexpr int kFrames = 480;  // 10 ms at 48 kHz
  std::vector<int16_t> samples(kFrames, 1000);
  std::vector<detail::packet> batch(64);
  const int64_t t0q = 1'000'000'000;
  auto fresh = [&] { return detail::cutter(t0q, 48000, 30'000LL * 48000 * 10'000, 0); };
  detail::cutter cut = fresh();
  int64_t frame = 0;
  for (auto _ : state) {
    if ((frame + 64 * kFrames) * 10'000'000 >= cut.W()) {
      state.PauseTiming();
      cut = fresh();
      frame = 0;
      state.ResumeTiming();
    }
    for (auto& p : batch) {
      p = detail::packet{t0q + frame * 10'000'000 / 48000, 0, kFrames, samples};
      frame += kFrames;
    }
    cut.add(batch.back().qpc, batch);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_CutterAdd64Packets);

}  // namespace
}  // namespace palimbrosa::earcap
