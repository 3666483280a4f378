// The host's listening round: one solve of a full round (25 envelopes of 8 000 values: the
// time, and the allocations per solve once the host has solved one), one "env" of the largest
// text decoded and aligned, and the error of the host's corrections against known shifts of a
// sox-made kick track (each device hearing it a known number of ms late or early).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../tests/app/tempdir.h"
#include "../tests/beat/clicktrack.h"
#include "../tests/counting_new.h"
#include "../tests/party/host_peers.h"
#include "livesync/envelope.h"
#include "party/host.h"
#include "party/timing_lines.h"

namespace palimbrosa::party {
namespace {

constexpr const char* kRef = "pc-00000000000000aa";  // the bench host's own id

// A host on loopback that solves what the bench puts in its round.
struct Bench {
  Bench() : clock(mono::kOffsetMs) {
    HostOptions o;
    o.clock = &clock;
    o.timersByHand = true;
    o.listenIp = "127.0.0.1";
    host = NewHost(kRef, "Bench", "127.0.0.1", "PC", &listener, o);
    host->Start(0);
  }
  ~Bench() { host->Stop(); }
  // Opens a round and puts the envelopes in it; its t0.
  int64_t Round(const livesync::Envelopes& envs) {
    host->HostLiveStart(kRef, false, 0, 600, 0);
    const int64_t t0 = host->LiveRoundInFlight();
    std::lock_guard lock(HostProbe::Live(*host).mu);
    HostProbe::Live(*host).envs = envs;
    return t0;
  }
  mono::Manual clock;
  hosttest::QuietListener listener;
  std::shared_ptr<Host> host;
};

livesync::Envelopes FullRound() {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(0, 0.4f);
  std::vector<float> music(8000 + 200);
  for (size_t i = 0; i < music.size(); ++i)
    music[i] = (i % 23 < 4 || i % 37 < 2 ? 1.0f : 0.15f) * (1 + noise(rng));
  livesync::Envelopes envs;
  std::uniform_int_distribution<int> shift(-60, 60);
  for (int d = 0; d < 25; ++d) {
    const int s = d == 0 ? 0 : shift(rng);
    std::vector<float> e(8000);
    for (size_t i = 0; i < e.size(); ++i)
      e[i] = music[static_cast<size_t>(100 - s) + i] + noise(rng);
    envs[d == 0 ? std::string(kRef) : "ph-" + std::to_string(100 + d)] = std::move(e);
  }
  return envs;
}

void BM_LiveSolveFullRound(benchmark::State& state) {
  Bench b;
  const livesync::Envelopes envs = FullRound();
  b.host->liveSolve(b.Round(envs));  // warms the solver
  long allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t t0 = b.Round(envs);
    const long before = palimbrosa::testing::AllocationCount();
    state.ResumeTiming();
    b.host->liveSolve(t0);
    state.PauseTiming();
    allocated += palimbrosa::testing::AllocationCount() - before;
    state.ResumeTiming();
  }
  state.counters["allocs_per_solve"] =
      static_cast<double>(allocated) / static_cast<double>(state.iterations());
  state.SetLabel("25 envelopes of 8000 values; allocations include the report's text");
}
BENCHMARK(BM_LiveSolveFullRound)->Unit(benchmark::kMillisecond);

void BM_EnvDecodedAndAligned(benchmark::State& state) {
  std::vector<uint8_t> bytes(49152);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 31);
  const std::string text = livesync::Encode(bytes);  // 65 536 characters
  size_t kept = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> decoded = livesync::Decode(text);
    std::vector<float> values(std::min<size_t>(decoded.size(), 8000));
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(decoded[i]) / 255.0f;
    const auto aligned = AlignEnvelope(std::move(values), 1000, 1250);
    kept = aligned ? aligned->size() : 0;
    benchmark::DoNotOptimize(kept);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes of text, aligned by +250 ms");
}
BENCHMARK(BM_EnvDecodedAndAligned)->Unit(benchmark::kMicrosecond);

// What a phone sends: the window of the track it heard, late by lateMs, as bytes and back.
std::vector<float> Heard(const std::vector<float>& track, int lateMs) {
  const size_t start = static_cast<size_t>(44100 - std::lround(lateMs * 44.1));
  std::vector<int16_t> pcm(44100 * 10);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(track[start + i] * 20000));
  const std::vector<uint8_t> bytes = livesync::Quantise(livesync::EnvelopeOnPhoneGrid(pcm, 44100));
  std::vector<float> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    out[i] = static_cast<float>(bytes[i]) / 255.0f;
  return out;
}

void BM_ErrorAgainstKnownShifts(benchmark::State& state) {
  app::testing::TempDir dir;
  // Two kick tracks at tempos that meet again only after many seconds: a single steady tempo
  // would read a shift and the same shift plus one beat alike.
  beat::testing::ClickTrack track = beat::testing::MakeClickTrack(dir.path(), 123, 14);
  const beat::testing::ClickTrack other = beat::testing::MakeClickTrack(dir.path(), 97, 14);
  if (track.samples.empty() || other.samples.size() < track.samples.size()) {
    state.SkipWithError("sox could not make the kick tracks");
    return;
  }
  for (size_t i = 0; i < track.samples.size(); ++i)
    track.samples[i] = 0.6f * track.samples[i] + 0.4f * other.samples[i];
  const int shifts[] = {-180, -95, -40, -13, 0, 7, 22, 40, 63, 110, 240};
  Bench b;
  // With a brain the host folds no small offset to 0: the readings show the solve's own error.
  b.host->SetBrain(std::make_shared<Brain>());
  double worst = 0, sum = 0;
  int n = 0;
  for (auto _ : state) {
    livesync::Envelopes envs;
    envs[kRef] = Heard(track.samples, 0);
    for (int s : shifts)
      envs["ph-" + std::to_string(1000 + s)] = Heard(track.samples, s);
    b.host->liveSolve(b.Round(envs));
    worst = sum = 0;
    n = 0;
    std::lock_guard lock(HostProbe::Live(*b.host).mu);
    for (const livesync::Reading& r : HostProbe::Live(*b.host).judged) {
      if (r.ID == kRef) continue;
      const int truth = std::stoi(r.ID.substr(3)) - 1000;
      const double e = r.AdjMs == livesync::kNone ? 1000 : std::fabs(r.AdjMs - truth);
      worst = std::max(worst, e);
      sum += e;
      ++n;
    }
  }
  state.counters["mean_error_ms"] = n ? sum / n : -1;
  state.counters["worst_error_ms"] = worst;
  state.SetLabel("kicks at 123 and 97 BPM, shifts -180..240 ms");
}
BENCHMARK(BM_ErrorAgainstKnownShifts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace palimbrosa::party
