// The beat tracker on 44.1 kHz sound: the CPU it takes per second of audio (reported as the
// real-time factor, seconds of audio per second of CPU; the capture thread must keep far ahead),
// and its tempo against aubio's on the same kick tracks (the BPM error of each, in BPM).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "../tests/app/tempdir.h"
#include "../tests/beat/clicktrack.h"
#include "beat/beat.h"

namespace palimbrosa::beat {
namespace {

// One second of a 120 BPM kick track per iteration, in the capture's 10 ms chunks.
void BM_TrackerSecondOfAudio(benchmark::State& state) {
  app::testing::TempDir dir;
  const testing::ClickTrack track = testing::MakeClickTrack(dir.path(), 120, 8);
  if (track.samples.empty()) {
    state.SkipWithError("sox could not make the click track");
    return;
  }
  Tracker t(44100);
  int64_t at = 0;
  size_t pos = 0;
  for (auto _ : state) {
    for (int k = 0; k < 100; k++, pos = (pos + 441) % track.samples.size()) {
      at += 10;
      t.Push(track.samples.data() + pos, 441, at);
    }
    benchmark::DoNotOptimize(t.EstimateAt(at));
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackerSecondOfAudio)->Unit(benchmark::kMillisecond);

// 20 s tracks at several tempos: our BPM and aubio's against the truth.
void BM_TempoErrorAgainstAubio(benchmark::State& state) {
  app::testing::TempDir dir;
  const int tempos[] = {80, 90, 100, 120, 128, 140, 150, 170};
  double ours = 0, theirs = 0, worst = 0;
  int n = 0;
  for (auto _ : state) {
    ours = theirs = worst = 0;
    n = 0;
    for (int bpm : tempos) {
      const testing::ClickTrack track = testing::MakeClickTrack(dir.path(), bpm, 20);
      if (track.samples.empty()) {
        state.SkipWithError("sox could not make the click track");
        return;
      }
      Tracker t(44100);
      int64_t at = 0;
      for (size_t i = 0; i + 441 <= track.samples.size(); i += 441)
        t.Push(track.samples.data() + i, 441, at += 10);
      const double e = std::fabs(t.EstimateAt(at).BPM - bpm);
      ours += e;
      worst = std::max(worst, e);
      theirs += std::fabs(testing::AubioTempo(track.wav) - bpm);
      n++;
    }
  }
  state.counters["bpm_err_mean"] = ours / n;
  state.counters["bpm_err_worst"] = worst;
  state.counters["aubio_bpm_err_mean"] = theirs / n;
}
BENCHMARK(BM_TempoErrorAgainstAubio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::beat
