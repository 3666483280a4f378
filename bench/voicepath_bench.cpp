// The karaoke voice from the singer's mouth to every room, as a person there hears it: the whole
// program on three PCs (tests/e2e/voice_trio.h: a host, a member that sings, a member that
// listens), the mouth and both rooms recorded on one sample clock. Once the party voice delay has
// settled (16 s unchanged), a click every 700 ms is sung into the singer's microphone for 60 s;
// each click's delay from the mouth to each room (its onset there after the mouth's, refined by
// cross-correlation within ±5 ms) is the figure. Reports p50 and p95 of mouth to room on the
// host's and the listener's speaker, the p95 of the gap between the two rooms, and the party
// voice delay beside them: once with both listening PCs on their own outputs, once on their
// player pages.
// Goals: through the own outputs, mouth to room within 5 ms of 72 ms at p95 on every PC, the
// floor the delay's own rules allow (the first sample's wait for its 20 ms block, some 10 ms of
// the browser's capture queue, 2 ms to the host, the need's 5 ms bin and 10 ms margin, the
// output's 15 ms lead, the relay's 10 ms headroom); on either route the rooms within 5 ms of each
// other at p95. The page route's mouth to room is reported against the same floor.
// First: it says where the pages are for the headers after it.
#include "party_bench.h"
// clang-format off
#include "../tests/e2e/voice_trio.h"
// clang-format on

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kRunMs = 60000;
constexpr int kClickEveryMs = 700;
constexpr int kClicks = kRunMs / kClickEveryMs;
constexpr int kDwellMs = 16000;
constexpr double kFloorMs = 72;
constexpr double kWithinMs = 5;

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

// The lag (ms) of a room's channel against the mouth's near `guessMs` after the mouth's onset
// `at`: the best cross-correlation within ±5 ms over 30 ms of the mouth.
double refine(const std::vector<int16_t>& rec, int room, int64_t at, double guessMs) {
  constexpr int64_t kChannels = 3;
  const int64_t frames = static_cast<int64_t>(rec.size()) / kChannels;
  const int64_t span = 30 * e2e::kAirRate / 1000, reach = 5 * e2e::kAirRate / 1000;
  const int64_t guess = std::llround(guessMs * e2e::kAirRate / 1000);
  const int64_t from = at - e2e::kAirRate / 1000;
  double best = -1;
  int64_t bestLag = guess;
  for (int64_t lag = guess - reach; lag <= guess + reach; lag++) {
    if (from < 0 || from + lag + span >= frames) continue;
    double sum = 0;
    for (int64_t i = 0; i < span; i++)
      sum += static_cast<double>(rec[kChannels * (from + i)]) *
             rec[kChannels * (from + i + lag) + 1 + room];
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return static_cast<double>(bestLag) * 1000 / e2e::kAirRate;
}

void mouthToRoom(benchmark::State& state, bool page) {
  for (auto _ : state) {
    const e2e::TempDir dir("palimbrosa-voicepath");
    e2e::VoiceTrio trio(dir.path, page);
    if (!trio.ready()) {
      state.SkipWithError(trio.why().c_str());
      return;
    }
    const int64_t delay = trio.settledAbove(0, kDwellMs, 120000);
    if (delay <= 0) {
      state.SkipWithError("no party voice delay settled");
      return;
    }
    if (!writeClicks(dir.path + "/clicks.raw") || !trio.air().sing(dir.path + "/clicks.raw")) {
      state.SkipWithError("the clicks could not be sung");
      return;
    }
    std::vector<e2e::Heard> heard;
    e2e::waitFor(
        [&] {
          heard = e2e::heardInRooms(trio.air().recorded(), 400, kClickEveryMs);
          return !heard.empty() && heard.back().room[0] && heard.back().room[1];
        },
        3000);
    const std::vector<int16_t> rec = trio.air().recorded();
    std::vector<double> rooms[2], gap;
    for (const e2e::Heard& h : heard) {
      double ms[2] = {0, 0};
      for (int i = 0; i < 2; i++) {
        if (!h.room[i]) continue;
        ms[i] = refine(rec, i, h.mouth, *h.room[i]);
        rooms[i].push_back(ms[i]);
      }
      if (h.room[0] && h.room[1]) gap.push_back(std::abs(ms[0] - ms[1]));
    }
    if (rooms[0].empty() || rooms[1].empty()) {
      state.SkipWithError("no click reached both rooms");
      return;
    }
    const double p95[2] = {pick(rooms[0], 95), pick(rooms[1], 95)};
    state.counters["host_p50_ms"] = pick(rooms[0], 50);
    state.counters["host_p95_ms"] = p95[0];
    state.counters["listener_p50_ms"] = pick(rooms[1], 50);
    state.counters["listener_p95_ms"] = p95[1];
    state.counters["gap_p95_ms"] = pick(gap, 95);
    state.counters["party_delay_ms"] = static_cast<double>(delay);
    state.counters["party_delay_after_ms"] = static_cast<double>(trio.partyDelay());
    state.counters["clicks"] = static_cast<double>(gap.size());
    char line[400];
    std::snprintf(line, sizeof line,
                  "mouth to room p50/p95: host %.1f/%.1f ms, listener %.1f/%.1f ms; rooms apart "
                  "%.1f ms p95; party voice delay %lld ms (%lld ms at the end); %zu of %d clicks "
                  "in both rooms",
                  pick(rooms[0], 50), p95[0], pick(rooms[1], 50), p95[1], pick(gap, 95),
                  static_cast<long long>(delay), static_cast<long long>(trio.partyDelay()),
                  gap.size(), kClicks);
    std::printf("%s: %s\n", page ? "player pages" : "own outputs", line);
    std::string missed;
    if (!page && std::max(p95[0], p95[1]) > kFloorMs + kWithinMs)
      missed += "mouth to room over " + std::to_string(static_cast<int>(kFloorMs + kWithinMs)) +
                " ms at p95; ";
    if (pick(gap, 95) > kWithinMs) missed += "the rooms more than 5 ms apart at p95; ";
    if (!missed.empty()) state.SkipWithError(("goal missed: " + missed + line).c_str());
  }
}

void BM_VoiceMouthToRoomOwnOutputs(benchmark::State& state) {
  mouthToRoom(state, false);
}
void BM_VoiceMouthToRoomPlayerPages(benchmark::State& state) {
  mouthToRoom(state, true);
}
BENCHMARK(BM_VoiceMouthToRoomOwnOutputs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VoiceMouthToRoomPlayerPages)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
