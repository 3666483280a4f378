// This PC's own voice output on a real PulseAudio server's 50 kHz null sink: how far from its
// party instant each chunk is heard, what lead and buffer the output holds for it, and what its
// audio thread costs. A source hands the output 10 ms chunks with a 1 ms impulse every 100 ms;
// the sink's monitor, recorded in 0.5 ms fragments, gives where each impulse was heard. Beside
// it, pacat plays into the same sink with --latency-msec=15, and the server's latency for that
// plain client is printed as the figure to compare the lead with. Goals: error ≤ 1 ms p95, lead
// ≤ 20 ms (what a 40 ms party voice delay needs), the audio thread ≤ 2 % of a core.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/loopback/pulse_server.h"
#include "../tests/voiceout/impulses.h"
#include "../tests/voiceout/pulse_room.h"
#include "mono/mono.h"
#include "voiceout/output.h"

namespace palimbrosa::voiceout {
namespace {

constexpr int kRate = 50000;
constexpr int kSettleMs = 1000;  // the impulses of the first second are not counted
constexpr int kRunMs = 31000;

// The value below which pct per cent of the values lie (the nearest rank).
double pick(std::vector<double> v, double pct) {
  std::sort(v.begin(), v.end());
  const size_t i =
      static_cast<size_t>(std::lround(pct / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

int64_t partyNow() {
  return mono::NowQPC100ns() / 10000;
}

// The CPU time a thread of this process has used, seconds; 0 when it cannot be read.
double threadCpuSec(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The server's latency for pacat's sink input, ms (its "Latency: N usec" line); -1 when not
// found.
double pacatLatencyMs() {
  const std::string out = testing::run("pactl list sink-inputs");
  const size_t app = out.find("application.name = \"pacat\"");
  const size_t head = app == std::string::npos ? std::string::npos : out.rfind("Sink Input #", app);
  const size_t line = head == std::string::npos ? std::string::npos : out.find("Latency: ", head);
  if (line == std::string::npos || line > app) return -1;
  char* end = nullptr;
  const double usec = std::strtod(out.c_str() + line + 9, &end);
  return end == out.c_str() + line + 9 ? -1 : usec / 1000.0;
}

void BM_VoiceOutOnANullSink(benchmark::State& state) {
  for (auto _ : state) {
    loopback::testing::PulseServer server;
    loopback::testing::ScopedEnv env{server.Env()};
    if (!server.Ready()) {
      state.SkipWithError("the sound server did not start");
      return;
    }
    testing::MonitorRecording rec("room", kRate);
    rec.UntilTheSinkRuns();
    const pid_t plain = loopback::testing::Spawn(
        {"pacat", "--playback", "--device=room", "--rate=50000", "--channels=1", "--format=s16le",
         "--latency-msec=15", "/dev/zero"},
        {});

    Config c;
    c.Party = partyNow;
    base::Result<std::shared_ptr<Output>> o = Start(c);
    if (!o.ok()) {
      loopback::testing::Reap(plain);
      state.SkipWithError(o.error().c_str());
      return;
    }
    std::shared_ptr<Output> out = *o;
    Output* raw = out.get();
    std::atomic<pid_t> audioTid{0};
    const double first = static_cast<double>(partyNow() + 500);
    auto src = std::make_shared<testing::Impulses>(
        kRate, first, 10, [raw, &audioTid](const voice::Chunk& ch) {
          if (audioTid.load() == 0) audioTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          raw->OnChunk(ch);
        });
    src->Reserve(kRunMs / 100 + 16);
    out->Attach(src);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const pid_t tid = audioTid.load();
    const double cpu0 = tid ? threadCpuSec(tid) : 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs - kSettleMs));
    const double cpu1 = tid ? threadCpuSec(tid) : 0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const RendererStats st = out->Stats();
    const double pacat = pacatLatencyMs();
    out->Stop();
    loopback::testing::Reap(plain);
    rec.Stop();

    const std::vector<double> edges = rec.EdgesMs();
    std::vector<double> err;  // |heard − instant|, ms
    int missed = 0;
    for (double at : src->Instants()) {
      if (at < first + kSettleMs || at > first + kRunMs - 200) continue;
      double nearest = 1e9;
      for (double e : edges)
        if (std::abs(e - at) < std::abs(nearest)) nearest = e - at;
      if (std::abs(nearest) > 50) {
        missed++;
        continue;
      }
      err.push_back(std::abs(nearest));
    }
    if (err.empty()) {
      state.SkipWithError("no impulse was heard");
      return;
    }
    state.counters["err_p50_ms"] = pick(err, 50);
    state.counters["err_p95_ms"] = pick(err, 95);
    state.counters["err_max_ms"] = pick(err, 100);
    state.counters["impulses"] = static_cast<double>(err.size());
    state.counters["missed"] = missed;
    state.counters["lead_ms"] = st.LeadMs;
    state.counters["buffer_ms"] = st.TargetMs;
    state.counters["pipeline_ms"] = st.PipelineMs;
    state.counters["underruns"] = static_cast<double>(st.Underruns);
    state.counters["pacat15_latency_ms"] = pacat;
    state.counters["audio_cpu_pct"] = tid && wall > 0 ? 100.0 * (cpu1 - cpu0) / wall : -1;
  }
}
BENCHMARK(BM_VoiceOutOnANullSink)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa::voiceout
