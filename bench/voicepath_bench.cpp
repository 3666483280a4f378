// The karaoke voice's road from the singer's mouth to the room's speaker: the whole road of the
// voice's road test (three network namespaces, the singer's page capturing the mouth, the voice
// sender, the host's relay, the listener), with a click every 700 ms sung into the mouth once
// the party voice delay has settled (at least 30 s in and 16 s unchanged). Each click's mouth to
// room latency is read off the air's recording, both channels on one sample clock: the right
// channel's onset after the left's, refined by cross-correlation within ±5 ms. Reports p50 and
// p95 of the latency and of its excess over the party voice delay each click was played with
// (the settled one when its chunk went unseen), with the settled delay and the listener's lead
// beside them, through this PC's own output and through the page speaker.
// Goal: ≤ 40 ms p95 of the excess through this PC's own output; the page speaker is reported
// against it.
// First: it says where the pages are for the headers after it.
#include "party_bench.h"
// clang-format off
#include "../tests/e2e/voice_road.h"
// clang-format on

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kClicks = 200;
constexpr int kClickEveryMs = 700;
constexpr int kSettleMs = 30000;
constexpr int kDwellMs = 16000;

// kClicks clicks (1 ms of a 2 kHz tone), one every kClickEveryMs, 16 kHz mono raw.
bool writeClicks(const std::string& file) {
  std::vector<int16_t> s(static_cast<size_t>(kClicks * kClickEveryMs + 1000) * 16, 0);
  for (int k = 0; k < kClicks; k++) {
    for (int i = 0; i < 16; i++)
      s[static_cast<size_t>(k * kClickEveryMs * 16 + i)] =
          static_cast<int16_t>(20000 * std::sin(2 * M_PI * 2000 * i / 16000.0));
  }
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
  return static_cast<bool>(out);
}

// The lag (samples) of the right channel against the left near `guess` after the left's onset
// `at`: the best cross-correlation within ±5 ms over 30 ms of the left.
double refine(const std::vector<int16_t>& rec, int64_t at, int64_t guess) {
  const int64_t frames = static_cast<int64_t>(rec.size() / 2);
  const int64_t span = 30 * e2e::kAirRate / 1000, reach = 5 * e2e::kAirRate / 1000;
  const int64_t from = at - e2e::kAirRate / 1000;
  double best = -1;
  int64_t bestLag = guess;
  for (int64_t lag = guess - reach; lag <= guess + reach; lag++) {
    if (from < 0 || from + lag + span >= frames) continue;
    double sum = 0;
    for (int64_t i = 0; i < span; i++)
      sum += static_cast<double>(rec[2 * (from + i)]) * rec[2 * (from + i + lag) + 1];
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return static_cast<double>(bestLag);
}

void road(benchmark::State& state, e2e::VoiceRoute route) {
  for (auto _ : state) {
    e2e::VoiceRoad road(route);
    if (!road.ready()) {
      state.SkipWithError(road.why().c_str());
      return;
    }
    int64_t delay = 0, steadySince = 0;
    int waited = 0;
    for (; waited < 120000; waited += 200) {
      const int64_t d = road.partyDelayMs();
      if (d != delay) {
        delay = d;
        steadySince = waited;
      }
      if (delay > 0 && waited >= kSettleMs && waited - steadySince >= kDwellMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (delay <= 0) {
      state.SkipWithError("no party voice delay");
      return;
    }
    char tmpl[] = "/tmp/palimbrosa-clicks-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    if (!writeClicks(dir + "/clicks.raw") || !road.air().sing(dir + "/clicks.raw")) {
      state.SkipWithError("the clicks could not be sung");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + delay));
    const int64_t lead = road.leadMs();
    const int64_t settled = road.partyDelayMs();
    const std::vector<int16_t> rec = road.air().recorded();
    std::filesystem::remove_all(dir);
    const std::vector<int64_t> mouth = e2e::onsets(rec, 0, 400), room = e2e::onsets(rec, 1, 400);
    std::vector<double> latency, excess;
    for (int64_t m : mouth) {
      for (int64_t r : room) {
        if (r <= m) continue;
        if (r - m < int64_t{kClickEveryMs} * e2e::kAirRate / 1000) {
          const double ms = refine(rec, m, r - m) * 1000 / e2e::kAirRate;
          latency.push_back(ms);
          // A delay raised while the voice sounds is taken in its next pause.
          const int64_t inForce = road.delayFor(m);
          excess.push_back(ms - static_cast<double>(inForce > 0 ? inForce : settled));
        }
        break;
      }
    }
    if (latency.empty()) {
      state.SkipWithError("no click reached the room");
      return;
    }
    state.counters["p50_ms"] = pick(latency, 50);
    state.counters["p95_ms"] = pick(latency, 95);
    state.counters["excess_p50_ms"] = pick(excess, 50);
    state.counters["excess_p95_ms"] = pick(excess, 95);
    state.counters["party_delay_ms"] = static_cast<double>(settled);
    state.counters["lead_ms"] = static_cast<double>(lead);
    state.counters["clicks"] = static_cast<double>(latency.size());
  }
}

void BM_VoicePathNativeOutput(benchmark::State& state) {
  road(state, e2e::VoiceRoute::Native);
}
void BM_VoicePathPageSpeaker(benchmark::State& state) {
  road(state, e2e::VoiceRoute::Page);
}
BENCHMARK(BM_VoicePathNativeOutput)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VoicePathPageSpeaker)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
