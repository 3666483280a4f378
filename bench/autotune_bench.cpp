// Auto-tune against the room's delay line: the member's speaker sounds 20, 40 or 120 ms late
// through the sound server's delay line, the host's page records the whole room through a real
// microphone and measures rounds of chirps; each correction the member is sent is set against
// its lateness in the room's own recording (numpy finds both bursts there). Both tunes are
// locked, so every round measures the whole lateness again. Reports the correction's error
// (mean, p95 of its size; the goal is within one 4.99 ms bin) and the rounds measured; and the
// page's detection time over an 18 s recording of ten slots (median, p95).
#include "party_bench.h"

#include "../tests/e2e/autotune_room.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kRounds = 6;

void BM_AutoTuneAgainstDelayLine(benchmark::State& state) {
  const int lateMs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    e2e::SoundParty party(e2e::lateRoom(lateMs));
    if (!bench::started(state, party)) return;
    party.trackRecording();
    e2e::TuneTap tap(party);
    // Both tunes locked: every round measures the whole lateness again, and neither PC's own
    // sound path tune (taken when its first sound opens its output) adds to what the delay
    // line puts between them.
    party.hostApp().HandleMessage(R"({"m":"lockTune","on":true})");
    party.memberApp().HandleMessage(R"({"m":"lockTune","on":true})");
    std::vector<double> errors, heard;
    int spoiled = 0;
    for (int i = 0; i < kRounds; i++) {
      const e2e::Round r = e2e::autoTune(party, tap);
      // A round the machine's load spoiled (a hole in the page's recording, a speaker far off
      // its slot) is counted, not measured.
      if (!r.clean) spoiled++;
      if (!r.measured || !r.clean) {
        std::fprintf(stderr, "round %d: %s\n", i, r.story.c_str());
        continue;
      }
      std::fprintf(stderr, "%d ms late, round %d: sent %lld, the room heard %.1f\n", lateMs, i,
                   static_cast<long long>(r.sent), r.heard);
      if (std::abs(static_cast<double>(r.sent) - r.heard) > 5)
        std::fprintf(stderr, "%s\n", r.story.c_str());
      errors.push_back(static_cast<double>(r.sent) - r.heard);
      heard.push_back(r.heard);
    }
    if (errors.empty()) {
      state.SkipWithError(("no round could be measured; " + std::to_string(spoiled) + " spoiled").c_str());
      return;
    }
    double sum = 0;
    for (double e : errors) sum += e;
    state.counters["error_mean_ms"] = sum / static_cast<double>(errors.size());
    state.counters["error_p95_ms"] = pick(bench::absolute(errors), 95);
    state.counters["heard_median_ms"] = pick(heard, 50);
    state.counters["rounds"] = static_cast<double>(errors.size());
    state.counters["rounds_spoiled"] = spoiled;
  }
}
BENCHMARK(BM_AutoTuneAgainstDelayLine)
    ->Arg(20)
    ->Arg(40)
    ->Arg(120)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The page's detection of a round over 18 s at 44.1 kHz: ten bursts on their slots in a quiet
// recording, timed in the host's stage frame.
void BM_AutoTuneDetection(benchmark::State& state) {
  for (auto _ : state) {
    e2e::SoundParty party;
    if (!bench::started(state, party)) return;
    const std::string f = e2e::kStageFrame;
    const std::string out = party.hostPage().ask(
        "(() => { const rate = 44100, n = 10, slotMs = 1500; const buf = new Float32Array(18 * "
        "rate); const b = " + f + ".broxAudio.burstSamples(rate); for (let k = 0; k < n; k++) { "
        "const at = Math.round((500 + k * slotMs + 7 * k) * rate / 1000); for (let i = 0; i < "
        "b.length; i++) buf[at + i] += 0.3 * b[i]; } for (let i = 0; i < buf.length; i++) buf[i] "
        "+= 0.01 * Math.sin(i * 12.9898); const ms = []; let heard = 0; for (let r = 0; r < 15; "
        "r++) { const t = performance.now(); const d = " + f + ".broxMic.detect(buf, rate, n, "
        "slotMs, 500); ms.push(performance.now() - t); heard = d.rows.filter(Boolean).length; } ms.sort((a, b) => a - b); return {median: ms[7], p95: "
        "ms[13], heard}; })()",
        120000);
    base::Result<wire::Object> o = wire::Decode(out);
    if (!o.ok()) {
      state.SkipWithError(("the page did not time its detection: " + out).c_str());
      return;
    }
    state.counters["detect_median_ms"] = wire::OptFloat(&*o, "median", 0);
    state.counters["detect_p95_ms"] = wire::OptFloat(&*o, "p95", 0);
    state.counters["slots_heard"] = wire::OptFloat(&*o, "heard", 0);
  }
}
BENCHMARK(BM_AutoTuneDetection)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
