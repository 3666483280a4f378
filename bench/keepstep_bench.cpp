// How far apart two PCs of one party sound around real stalls (the steady play and the seeks
// beside them are instep_bench's). A host and a member, each with its own headless page host on
// its own speaker, both speakers recorded on one sample clock; the party's own tasks run. The
// member's page host answers nothing past the film's first range while held: its player plays
// out each range it has and runs dry (some 43 s and 87 s into the noise track), is held dry for
// 2 s (PALIMBROSA_KEEPSTEP_HOLD_MS sets another length: a short stall the member comes out of
// still heard), then gets the rest. The song position each speaker sounded is found by matching
// a stretch of its channel against the track, which gives each device's error against the party
// clock and the offset between the two (over 0: the host's speaker sounds later).
//   before_stall: 1 s windows every 3 s from 15 s after the start instant until the member runs
//                 dry;
//   after_stall:  back-to-back 1 s windows from 1 s to 20 s after the media moved again, wherever
//                 the member sounded (a window it was silent in is counted apart, as
//                 silent_windows);
//   heard_again:  from the moment the member's media element moves again until its speaker
//                 sounds the film again: the first 5 ms louder than -50 dBFS around the first
//                 250 ms piece that matched the film (the page's silence is some 120 dB down);
//   first_heard:  how far the two stood from how far apart they stood before the stall in the
//                 first 250 ms piece the member sounded after its media moved again;
//   out_of_step:  how long the member sounded more than 45 ms (the engine's own in-step bound)
//                 from the host, in 250 ms pieces from 1 s before it ran dry to 4 s after the
//                 media came back;
//   within_5ms:   from the media's return until the first of two 1 s windows in a row with the
//                 two devices back within 5 ms of how far apart they stood before the stall (20 s
//                 when never);
//   jitter:       the host alone, its own error's distance from its median error over the
//                 before_stall windows (what a single device wobbles by, with no party involved).
// Goals, each run (a run that misses one fails, with its figures on stdout): every stall heard
// again within 1 s of its media's return, and never out of step (out_of_step 0).
// The film is played PALIMBROSA_KEEPSTEP_FILMS times (default 1: two stalls; the member's player
// keeps what it loaded, so a film played again runs dry no more), with the member
// across network namespaces and on loopback beside the host, and with one busy loop per core
// beside both programs (busy:1). Reports the absolute median and 95th percentile (ms) of each
// (the largest of heard_again, out_of_step and within_5ms too) and the windows measured.
// PALIMBROSA_BENCH_KEEP=<file> adds every value to that file for pooling runs;
// PALIMBROSA_KEEPSTEP_TRACE=1 prints, after each stall, the member's own lines, each 250 ms piece
// and 1 s window as heard, and both PCs' engines' traces from 5 s before the stall (what each read,
// said and asked of its page; traceStart); PALIMBROSA_PARTY_WEB=<folder> plays other pages than the
// tree's (an older version beside the new one on one binary). Compare: the engine's deadband 30 ms
// (22 ms in the tight start); an echo is heard from about 20 to 30 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/timing/timing.h"
#include "party_bench.h"
#include "wire/codec.h"

namespace palimbrosa {
namespace {

using bench::reportSpread;

constexpr int kFilmMs = 120000;
constexpr int kTightMs = 15000;
constexpr int kEveryMs = 3000;
constexpr int kMatchMs = 1000;
constexpr int kSearchMs = 4000;  // either side of where the party clock has the song
// How long the member is held dry.
const int kHoldMs = [] {
  const char* env = std::getenv("PALIMBROSA_KEEPSTEP_HOLD_MS");
  return env ? std::max(100, std::atoi(env)) : 2000;
}();
constexpr int kPieceMs = 250;
constexpr int kLoudMs = 5;
constexpr double kLoudDbfs = -50;
constexpr int kOutMs = 45;
constexpr int kHeardUntilMs = 4000;
constexpr int kAfterUntilMs = 20000;

const bool kTrace = std::getenv("PALIMBROSA_KEEPSTEP_TRACE") != nullptr;

struct Windows {
  std::vector<double> before, after, hostErr, heardAgain, firstHeard, outOfStep, within5;
  int silent = 0;
};

class StallRun {
 public:
  explicit StallRun(e2e::SoundParty& party) : party_(party) {}

  // One play of the film with a stall at each of its range ends.
  bool play(Windows& w) {
    party_.holdMedia(true, true);
    anchor_ = party_.loadFilm();
    if (anchor_ <= 0) return false;
    pos_ = party_.statePos();
    // Until the start instant both players stand primed on the song's first frame, which is no
    // stall: looked for from the load on, that wait was measured as the film's first stall.
    party_.waitHostClock(anchor_ + 1000);
    if (kTrace) {
      traceStart(party_.memberPage());
      traceStart(party_.hostPage());
    }
    int64_t at = anchor_ + kTightMs;
    while (true) {
      // Steady windows while the member has data; a window it ran dry in is not steady play.
      int64_t dry = 0;
      while (dry == 0 && at + kMatchMs < anchor_ + kFilmMs - pos_ - 2000) {
        dry = party_.memberRanDry(at + kMatchMs);
        if (dry != 0) break;
        if (auto e = errors(at, kMatchMs)) {
          w.before.push_back(e->first - e->second);
          w.hostErr.push_back(e->first);
        }
        at += kEveryMs;
      }
      if (dry == 0) break;
      party_.waitHostClock(dry + kHoldMs);
      party_.holdMedia(true, false);
      const int64_t released = now();
      const int64_t flowed = flows(released + kHeardUntilMs);
      // The next range is asked for well before this one is played out: held again.
      party_.waitHostClock(released + 1000);
      party_.holdMedia(true, true);
      const double before = w.before.empty() ? 0 : w.before.back();
      stallSound(w, dry, flowed, before);
      within5(w, flowed, before);
      if (kTrace) {
        std::fprintf(stderr, "the media was let go at %lld and flowed at %lld, party clock %lld\n",
                     static_cast<long long>(released), static_cast<long long>(flowed),
                     static_cast<long long>(now()));
        for (const std::string& l : party_.memberApp().recorderRef().Tail(40))
          std::fprintf(stderr, "member %s\n", l.c_str());
        traceTake(party_.memberPage(), "member", dry - 5000, flowed);
        traceTake(party_.hostPage(), "host", dry - 5000, flowed);
      }
      at = released + kAfterUntilMs + kEveryMs;
    }
    party_.holdMedia(true, false);
    return true;
  }

 private:
  int64_t now() { return party_.hostApp().timing().hostNowMs(); }

  // Each speaker's error against the party clock (ms later) over `ms` from `at`.
  std::optional<std::pair<double, double>> errors(int64_t at, int ms) {
    party_.waitHostClock(at + ms);
    const e2e::SoundParty::Lates l = party_.latesAt(at, ms, anchor_, pos_, kSearchMs);
    if (std::isnan(l.host) || std::isnan(l.member)) return std::nullopt;
    return std::make_pair(l.host, l.member);
  }

  // The trace of a PC's engine, kept in its own page (each row its kind, the party clock,
  // then the values): every position reading against the engine's target ("p"), every reading of
  // the silence rule with its kind ("r"), every call to the page ("c"), every line it says ("l"),
  // and every 100 ms its coarse drift, its fine drift, its aim, whether it is silent, its player's
  // state and the stalls its stopwatch counted this song ("s").
  void traceStart(win::testing::Harness& page) {
    page.ask(
        "(() => { const f = " + e2e::kStageFrame +
        "; const e = f.broxPlayer.engine; if (f.keepRows) return 0; f.keepRows = []; "
        "const row = (k, x) => f.keepRows.push(k + ' ' + e.hostNow() + ' ' + x); "
        "const onPos = e.onPos; e.onPos = function (ms, src) { const at = e.partyPlaceMs(); "
        "row('p', Math.round(ms - at)); return onPos.call(this, ms, src); }; "
        "const qr = e.quietReading; e.quietReading = function (now, st, d, k) { row('r', d + ' ' + "
        "k); return qr.call(this, now, st, d, k); }; "
        "const call = e._call; e._call = function (name, ...a) { if (name !== 'setVolume') "
        "row('c', name + ' ' + a.join(' ')); return call.call(this, name, ...a); }; "
        "const say = e._say; e._say = function (l) { row('l', l); return say.call(this, l); }; "
        "f.setInterval(() => { try { const s = e.state; if (!s) return; const h = e.hostNow(); "
        "row('s', Math.round(e.currentPosMs() - s.posAt(h) - e.offsetMs()) + ' ' + e.fineDriftMs() "
        "+ ' ' + e.offsetMs() + ' ' + (e._silenceRunning() ? 1 : 0) + ' ' + e.playerStateCode + ' "
        "' + e.stall.songStalls); } "
        "catch (x) { row('s', 'error ' + x); } }, 100); return 1; })()");
  }

  // The trace's rows from `from` on (host clock), printed against the media's return (`flowed`);
  // the page forgets them.
  void traceTake(win::testing::Harness& page, const char* who, int64_t from, int64_t flowed) {
    std::string rows =
        page.ask("(() => { const f = " + e2e::kStageFrame +
                     "; const r = f.keepRows || []; f.keepRows = []; return r.join('\\n'); })()",
                 30000);
    const auto text = wire::Decode("{\"v\":" + rows + "}");
    if (text.ok()) rows = wire::OptString(&*text, "v", "");
    size_t at = 0;
    while (at < rows.size()) {
      size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      const std::string r = rows.substr(at, end - at);
      at = end + 1;
      char kind = 0;
      long long h = 0;
      int n = 0;
      if (std::sscanf(r.c_str(), "%c %lld %n", &kind, &h, &n) < 2 || h < from) continue;
      std::fprintf(stderr, "trace %+6lld %c %s %s\n", h - static_cast<long long>(flowed), kind, who,
                   r.c_str() + n);
    }
  }

  // The host instant at which the member's media element moved again after its stall (polled
  // every 50 ms), or `until` when it had not by then.
  int64_t flows(int64_t until) {
    const std::string expr = e2e::kStageFrame + ".document.getElementById('vplayer').currentTime";
    const double stood = std::atof(party_.memberPage().ask(expr).c_str());
    while (now() < until) {
      if (std::atof(party_.memberPage().ask(expr).c_str()) != stood) return now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return until;
  }

  // The first instant from `from` to `to` (host clock) at which the member's speaker (the
  // recording's right channel) sounds kLoudMs louder than kLoudDbfs; 0 when it never does.
  int64_t memberLoudFrom(int64_t from, int64_t to) {
    const int64_t zero = party_.recordingZero();
    if (zero == 0 || to <= from) return 0;
    party_.waitRecorded(static_cast<double>(to - zero) / 1000.0);
    constexpr int64_t perMs = e2e::kRoomRate / 1000;
    std::ifstream rec(party_.recording(), std::ios::binary);
    rec.seekg((from - zero) * perMs * e2e::kRoomFrameBytes);
    std::vector<int16_t> frames(static_cast<size_t>((to - from) * perMs * 2));
    rec.read(reinterpret_cast<char*>(frames.data()),
             static_cast<std::streamsize>(frames.size() * sizeof(int16_t)));
    frames.resize(static_cast<size_t>(rec.gcount()) / sizeof(int16_t));
    const double floor = 32768.0 * std::pow(10.0, kLoudDbfs / 20.0);
    const size_t stretch = static_cast<size_t>(kLoudMs * perMs);
    for (size_t first = 0; (first + stretch) * 2 <= frames.size(); first += stretch) {
      double power = 0;
      for (size_t f = first; f < first + stretch; f++) power += std::pow(frames[f * 2 + 1], 2.0);
      if (std::sqrt(power / static_cast<double>(stretch)) > floor)
        return from + static_cast<int64_t>(first) / perMs;
    }
    return 0;
  }

  // The member's sound around the stall, piece by piece: when it was heard again after its media
  // moved again (`released`), and how long it sounded out of step with the host.
  void stallSound(Windows& w, int64_t dry, int64_t released, double before) {
    int64_t heardAt = 0;
    int outMs = 0;
    for (int64_t at = dry - 1000; at + kPieceMs <= released + kHeardUntilMs; at += kPieceMs) {
      party_.waitHostClock(at + kPieceMs);
      const e2e::SoundParty::Lates l = party_.latesAt(at, kPieceMs, anchor_, pos_, kSearchMs);
      if (std::isnan(l.member)) continue;
      if (heardAt == 0 && at >= released) {
        heardAt = at;
        if (!std::isnan(l.host)) w.firstHeard.push_back(l.host - l.member - before);
      }
      if (!std::isnan(l.host) && std::abs(l.member - l.host) > kOutMs) outMs += kPieceMs;
      if (kTrace)
        std::fprintf(stderr, "%+6lld ms from the return: host %+.1f member %+.1f\n",
                     static_cast<long long>(at - released), l.host, l.member);
    }
    // The piece before the first that matched may hold the sound's first ms, too few to match.
    const int64_t loud =
        heardAt == 0 ? 0 : memberLoudFrom(std::max(released, heardAt - kPieceMs), heardAt + kPieceMs);
    if (kTrace) std::fprintf(stderr, "first loud %lld ms from the return\n", static_cast<long long>(loud - released));
    w.heardAgain.push_back(heardAt == 0 ? kHeardUntilMs
                                        : static_cast<double>((loud != 0 ? loud : heardAt) - released));
    w.outOfStep.push_back(outMs);
  }

  // Back-to-back 1 s windows after the return: the after_stall figures, and when the two were
  // first back within 5 ms of where they stood apart before the stall (`before`), two windows in
  // a row.
  void within5(Windows& w, int64_t released, double before) {
    int64_t first = 0;
    int inRow = 0;
    for (int64_t at = released + kMatchMs; at + kMatchMs <= released + kAfterUntilMs;
         at += kMatchMs) {
      const auto e = errors(at, kMatchMs);
      if (!e) {
        w.silent++;
        inRow = 0;
        continue;
      }
      const double apart = e->first - e->second;
      w.after.push_back(apart);
      if (kTrace)
        std::fprintf(stderr,
                     "%+6lld ms from the return, 1 s: host %+.1f member %+.1f apart %+.1f\n",
                     static_cast<long long>(at - released), e->first, e->second, apart);
      inRow = std::abs(apart - before) <= 5 ? inRow + 1 : 0;
      if (inRow == 1) first = at;
      if (inRow == 2) break;
    }
    w.within5.push_back(inRow == 2 ? static_cast<double>(first - released) : kAfterUntilMs);
  }

  e2e::SoundParty& party_;
  int64_t anchor_ = 0;
  int64_t pos_ = 0;
};

void BM_KeepStepStalls(benchmark::State& state) {
  const bool loopback = state.range(0) == 1;
  const bool busy = state.range(1) == 1;
  const char* env = std::getenv("PALIMBROSA_KEEPSTEP_FILMS");
  const int films = env ? std::max(1, std::atoi(env)) : 1;
  const std::string label = std::string(loopback ? "loopback" : "netns") + (busy ? "+busy" : "");
  for (auto _ : state) {
    e2e::SoundParty party(loopback);
    if (!bench::measuring(state, party)) return;
    bench::BusyLoops loops(busy);
    Windows w;
    StallRun run(party);
    for (int i = 0; i < films; i++)
      if (!run.play(w)) break;
    if (w.before.empty() || w.heardAgain.empty()) {
      const std::string why = "no stall could be measured: " + std::to_string(w.before.size()) +
                              " windows before, " + std::to_string(w.heardAgain.size()) +
                              " stalls\n" + party.describe();
      state.SkipWithError(why.c_str());
      return;
    }
    reportSpread(state, "before_stall", w.before);
    reportSpread(state, "after_stall", w.after);
    state.counters["after_stall_silent_windows"] = w.silent;
    for (const auto& [name, v] :
         {std::pair{"heard_again", &w.heardAgain}, std::pair{"first_heard", &w.firstHeard},
          std::pair{"out_of_step", &w.outOfStep},
          std::pair{"within_5ms", &w.within5}}) {
      reportSpread(state, name, *v);
      state.counters[std::string(name) + "_max_ms"] = bench::pick(bench::absolute(*v), 100);
    }
    reportSpread(state, "one_player_jitter", bench::fromMedian(w.hostErr));
    bench::keepValues(label, "before_stall", w.before);
    bench::keepValues(label, "after_stall", w.after);
    bench::keepValues(label, "heard_again", w.heardAgain);
    bench::keepValues(label, "first_heard", w.firstHeard);
    bench::keepValues(label, "out_of_step", w.outOfStep);
    bench::keepValues(label, "within_5ms", w.within5);
    bench::keepValues(label, "silent_windows", {static_cast<double>(w.silent)});
    const double heardMax = bench::pick(w.heardAgain, 100);
    const double outMax = bench::pick(w.outOfStep, 100);
    if (heardMax > 1000 || outMax > 0) {
      // A run that stops with an error shows no counters: the figures the goals name go out here.
      std::printf(
          "%s: %zu stalls, heard again at most %.0f ms after the media's return (goal 1000), "
          "first heard at most %.1f ms from where it stood, out of step at most %.0f ms (goal "
          "0), back within 5 ms at most %.0f ms after\n",
          label.c_str(), w.heardAgain.size(), heardMax,
          bench::pick(bench::absolute(w.firstHeard), 100), outMax, bench::pick(w.within5, 100));
      state.SkipWithError("a stall heard again late or out of step");
    }
  }
}
BENCHMARK(BM_KeepStepStalls)
    ->ArgNames({"loopback", "busy"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
