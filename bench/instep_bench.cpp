// The headline figure: how far apart two PCs of one party sound while a song plays. A host and a
// member, each with its own headless page host on its own speaker, both speakers recorded on one
// sample clock whose place on the host's clock is read as the recording grows; the party's own
// tasks run (position rounds, the clock). The song position each speaker sounded is found by
// matching 1 s of its channel against the film's track, which gives each device's error against
// the party clock and the offset between the two devices (over 0: the host's speaker sounds later).
//   steady: back-to-back 1 s windows from 15 s after each start instant (the tight start over),
//           songs played again and again until PALIMBROSA_INSTEP_SECONDS (default 200) of play
//           were read; each 10 s of them is one window (their mean), and each 1 s window's step
//           from the one before is a jump (a correction the room hears as the two moving apart);
//   seek:   windows 1 s (seek_1s) and 4 s (seek_4s) after each of 10 seeks to places across the
//           film, the first seek's on their own too;
//   jitter: one player alone, its own error's distance from its median error over the 1 s
//           windows (what a single device wobbles by, with no party involved).
// Beside them: the 1 s windows in which a speaker did not sound the film (a drop-out, or a
// silence mid-song), and the timeline trims of more than 20 ms either PC was handed while the
// recording had the two devices within 5 ms of each other (a trim the room did not need), beside
// every trim over 20 ms of the steady play (each said on stderr with its window).
// Goals, each run (a run that misses one fails, with its figures on stdout): the 1 s windows of
// the steady play within 0.5 ms p95 (steady_1s; 0.1 ms for a music file, file:1), and the seeks
// within 5 ms p95 both 1 s and 4 s after them.
// Run with the member across network namespaces (the default) and on loopback beside the host,
// each also with one busy loop per core beside both programs (busy:1); file:1 plays the film's
// track as a music file of the host's crate (copied to the member, played on the stage's own
// element) in its place, and fx:1 with it turns on an effect that changes nothing heard (the mid
// band at its unity gain) from each play's start, so the file plays on a deck of the effects
// route on both PCs (a run whose file is not on a deck on both by its first steady window
// fails). Reports the absolute median and 95th percentile (ms) of each, the largest steady window
// and jump, the steady signed median, and the windows measured (NAME_count).
// PALIMBROSA_BENCH_KEEP=<file> adds every value to that file for pooling runs.
// PALIMBROSA_INSTEP_TRACE=1 prints every 1 s window beside both engines' own drift readings, then
// both engines' lines. Compare: the engine's deadband 30 ms (22 ms in the tight start); an echo is
// heard from about 20 to 30 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/dj/dj.h"
#include "party_bench.h"

namespace palimbrosa {
namespace {

using bench::pick;

constexpr int kFilmMs = 120000;  // the noise track's length
constexpr int kTightMs = 15000;
constexpr int kMatchMs = 1000;
constexpr int kSeeks = 10;

const bool kTrace = std::getenv("PALIMBROSA_INSTEP_TRACE") != nullptr;

// Each engine's own readings, for the trace: the drift loop's last one and its age, where the fine
// clock's t0 puts the player against the schedule now (over 0: ahead), the trim, the start lead
// its presses are given, and its pulls inside the deadband (when, and the readings since).
std::string engineDrifts(e2e::SoundParty& party) {
  const std::string expr =
      "(() => { const e = " + e2e::kStageFrame +
      ".broxPlayer.engine; const fine = e.fineDriftExactMs(); return e.lastDriftMs"
      " + '@' + Math.round(e.now() - e.lastDriftAt) + ' fine ' + (fine === null ? '?' :"
      " fine.toFixed(2)) + ' mean ' + (e.clockMeanMs(1, 0) ?? NaN).toFixed(2) + '/' +"
      " e.clockMean.count + ' trim ' + e.aim.trim + ' lead ' +"
      " e.startLeadMs() + ' pulled ' + (e.now() - e.lastPullAt) + ' ago, readings ' + (e.pull ?"
      " e.pull.readings.join('/') : '-'); })()";
  return "host " + party.hostPage().ask(expr) + " member " + party.memberPage().ask(expr);
}

// Each speaker's lateness over the window from `at`; with PALIMBROSA_INSTEP_TRACE set, printed
// beside what both engines read in its middle, so a reading the sound does not bear out shows.
e2e::SoundParty::Lates window(e2e::SoundParty& party, const std::string& label, int64_t at,
                              int64_t anchor, int64_t pos) {
  std::string engines;
  if (kTrace) {
    party.waitHostClock(at + kMatchMs / 2);
    engines = engineDrifts(party);
  }
  party.waitHostClock(at + kMatchMs);
  const e2e::SoundParty::Lates w = party.latesAt(at, kMatchMs, anchor, pos);
  if (kTrace)
    std::fprintf(stderr, "%s: host %+.1f member %+.1f · engines %s\n", label.c_str(), w.host,
                 w.member, engines.c_str());
  return w;
}

// The steady play's 1 s windows, in order, NaN where either speaker did not sound the film; and
// the trims of more than 20 ms handed to either PC in a window that had the devices within 5 ms.
struct Steady {
  std::vector<double> offsets;  // host minus member, one per 1 s window
  std::vector<double> hostErr;
  int dropouts = 0;
  int needlessTrims = 0;
  int bigTrims = 0;  // every trim over 20 ms
};

// The trims over 20 ms either PC's page was handed since the last call, each said on stderr.
class TrimWatch {
 public:
  explicit TrimWatch(e2e::SoundParty& party) : party_(party) { big(""); }
  int big(const std::string& label) {
    int over = 0;
    size_t seen = 0;
    for (bool toHost : {true, false}) {
      for (const wire::Object& m : party_.sentTo(toHost, "drift")) {
        const int64_t ms = wire::OptInt64(&m, "ms", 0);
        if (seen++ < seen_ || std::abs(ms) <= 20) continue;
        over++;
        if (!label.empty())
          std::fprintf(stderr, "%s: a %+lld ms trim to the %s\n", label.c_str(),
                       static_cast<long long>(ms), toHost ? "host" : "member");
      }
    }
    seen_ = seen;
    return over;
  }

 private:
  e2e::SoundParty& party_;
  size_t seen_ = 0;
};

// Each 10 s of back-to-back 1 s windows as one window (their mean, when at least 8 sounded), and
// each sounded window's step from the one just before it.
void tenSecondsAndJumps(const std::vector<double>& ones, std::vector<double>& tens,
                        std::vector<double>& jumps) {
  for (size_t from = 0; from + 10 <= ones.size(); from += 10) {
    double sum = 0;
    int n = 0;
    for (size_t i = from; i < from + 10; i++)
      if (!std::isnan(ones[i])) {
        sum += ones[i];
        n++;
      }
    if (n >= 8) tens.push_back(sum / n);
  }
  for (size_t i = 1; i < ones.size(); i++)
    if (!std::isnan(ones[i]) && !std::isnan(ones[i - 1])) jumps.push_back(ones[i] - ones[i - 1]);
}

// The film's own track added to the host's crate as a music file; its id, or "" when it did not
// reach the crate.
std::string crateTheFilm(e2e::SoundParty& party) {
  const std::string media = app::MediaDir(party.hostDataDir());
  const std::string wav = party.hostDataDir() + "/instep-noise.wav";
  std::error_code ec;
  std::filesystem::copy_file(party.filmFile(), wav, ec);
  if (ec) return "";
  party.net().in(0, [&] { party.hostApp().djFacet().djAddPaths({wav}); });
  for (const auto& f : std::filesystem::directory_iterator(media, ec))
    return f.path().stem().string();
  return "";
}

// The host's page turns the mid band's EQ on at its unity gain, which moves the playing file of
// both PCs onto a deck of the effects route without changing what the recording hears; whether
// each PC's effect arrived, from what the App handed its page.
bool throughTheEffects(e2e::SoundParty& party) {
  const size_t had[2] = {party.sentTo(true, "djfx").size(), party.sentTo(false, "djfx").size()};
  party.hostApp().HandleMessage(R"({"m":"djFx","fx":"eqmid","v":0.5,"on":true})");
  return party.hostPage().waitUntil(
      [&] {
        return party.sentTo(true, "djfx").size() > had[0] &&
               party.sentTo(false, "djfx").size() > had[1];
      },
      5000);
}

// Whether both PCs' stage plays the song on an effects deck now.
bool bothOnADeck(e2e::SoundParty& party) {
  const std::string expr = e2e::kStageEngine + "._call('deckWarm') === true";
  return party.hostPage().ask(expr) == "true" && party.memberPage().ask(expr) == "true";
}

void BM_InStepOffset(benchmark::State& state) {
  const bool loopback = state.range(0) == 1;
  const bool busy = state.range(1) == 1;
  const bool file = state.range(2) == 1;
  const bool fx = state.range(3) == 1;
  const char* env = std::getenv("PALIMBROSA_INSTEP_SECONDS");
  const int seconds = env ? std::max(10, std::atoi(env)) : 200;
  const std::string run = std::string(loopback ? "loopback" : "netns") + (busy ? "+busy" : "") +
                          (file ? "+file" : "") + (fx ? "+fx" : "");
  for (auto _ : state) {
    e2e::Room room;
    room.oneNamespace = loopback;
    room.files = file;
    e2e::SoundParty party(room);
    if (!bench::measuring(state, party)) return;
    const std::string fileId = file ? crateTheFilm(party) : "";
    if (file && fileId.empty()) {
      state.SkipWithError("the film's track did not reach the host's crate");
      return;
    }
    bool effectLost = false;  // a play whose effect did not reach both PCs: the route unmeasured
    const auto play = [&]() -> int64_t {
      const int64_t anchor = file ? party.playCrateFile(fileId) : party.loadFilm();
      if (anchor > 0 && fx && !throughTheEffects(party)) {
        effectLost = true;
        return 0;
      }
      return anchor;
    };
    bench::BusyLoops loops(busy);
    Steady steady;
    std::vector<double> seek1s, seek4s, firstSeek;
    TrimWatch trims(party);
    // A song cut off at a 10 s edge: each play of the film fills whole 10 s windows.
    while (static_cast<int>(steady.offsets.size()) < seconds) {
      const int64_t anchor = play();
      if (anchor <= 0) break;
      const int64_t pos = party.statePos();
      const size_t measured = steady.offsets.size();
      int64_t at = anchor + kTightMs;
      party.waitHostClock(at);
      if (fx && !bothOnADeck(party)) {
        state.SkipWithError("the file did not play on an effects deck on both PCs");
        return;
      }
      const int64_t last = anchor + kFilmMs - pos - 2000 - kMatchMs;
      for (; at + 10 * kMatchMs <= last + kMatchMs &&
             static_cast<int>(steady.offsets.size()) < seconds;) {
        for (int i = 0; i < 10; i++, at += kMatchMs) {
          const std::string label = "steady " + std::to_string((at - anchor) / 1000) + " s";
          const e2e::SoundParty::Lates w = window(party, label, at, anchor, pos);
          const int trimmed = trims.big(label);
          steady.bigTrims += trimmed;
          if (!w.both()) {
            steady.dropouts++;
            steady.offsets.push_back(NAN);
            continue;
          }
          steady.offsets.push_back(w.host - w.member);
          steady.hostErr.push_back(w.host);
          if (std::abs(w.host - w.member) <= 5) steady.needlessTrims += trimmed;
        }
      }
      if (steady.offsets.size() == measured) break;  // a song that never sounded: give up
    }
    // The seeks on a fresh start of the film, well before its end.
    if (const int64_t anchor = play(); anchor > 0) party.waitHostClock(anchor + kTightMs);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> place(10000, kFilmMs - 30000);
    for (int i = 0; i < kSeeks; i++) {
      const int64_t anchor = party.seek(place(rng));
      if (anchor <= 0) continue;
      const int64_t pos = party.statePos();
      for (int64_t after : {1000, 4000}) {
        const e2e::SoundParty::Lates w =
            window(party, "seek " + std::to_string(i) + " +" + std::to_string(after) + " ms",
                   anchor + after, anchor, pos);
        if (!w.both()) continue;
        (after == 1000 ? seek1s : seek4s).push_back(w.host - w.member);
        if (i == 0) firstSeek.push_back(w.host - w.member);
      }
    }
    // The wire's own words on what it moved and left out, and each page's silences, to read
    // beside the trims and the drop-outs above.
    for (app::App* a : {&party.hostApp(), &party.memberApp()})
      for (const std::string& l : a->recorderRef().Tail(100000))
        if (l.find("the wire") != std::string::npos || l.find("🔇") != std::string::npos ||
            l.find("🎚") != std::string::npos)
          std::fprintf(stderr, "%s %s\n", a == &party.hostApp() ? "host" : "member", l.c_str());
    if (kTrace)  // both engines' own lines, the start stories and the nudges among them
      for (app::App* a : {&party.hostApp(), &party.memberApp()})
        for (const std::string& l : a->recorderRef().Tail(400))
          std::fprintf(stderr, "%s %s\n", a == &party.hostApp() ? "host" : "member", l.c_str());
    std::vector<double> tens, jumps;
    tenSecondsAndJumps(steady.offsets, tens, jumps);
    if (tens.empty()) {
      state.SkipWithError(effectLost ? "the effect did not reach both PCs' pages"
                                     : "no steady window could be measured");
      return;
    }
    bench::reportSpread(state, "steady", tens);
    state.counters["steady_max_ms"] = pick(bench::absolute(tens), 100);
    state.counters["steady_signed_median_ms"] = pick(tens, 50);
    bench::reportSpread(state, "jump", jumps);
    state.counters["jump_max_ms"] = pick(bench::absolute(jumps), 100);
    state.counters["jumps_over_5ms"] = static_cast<double>(
        std::count_if(jumps.begin(), jumps.end(), [](double j) { return std::abs(j) > 5; }));
    state.counters["dropout_windows"] = steady.dropouts;
    state.counters["trims_over_20ms_within_5ms"] = steady.needlessTrims;
    state.counters["trims_over_20ms"] = steady.bigTrims;
    std::vector<double> ones;
    for (double o : steady.offsets)
      if (!std::isnan(o)) ones.push_back(o);
    bench::reportSpread(state, "steady_1s", ones);
    bench::reportSpread(state, "seek_1s", seek1s);
    bench::reportSpread(state, "seek_4s", seek4s);
    state.counters["seek_first_max_ms"] = pick(bench::absolute(firstSeek), 100);
    bench::reportSpread(state, "one_player_jitter", bench::fromMedian(steady.hostErr));
    bench::keepValues(run, "steady", tens);
    bench::keepValues(run, "jump", jumps);
    bench::keepValues(run, "steady_1s", ones);
    bench::keepValues(run, "seek_1s", seek1s);
    bench::keepValues(run, "seek_4s", seek4s);
    bench::keepValues(run, "first_seek", firstSeek);
    bench::keepValues(run, "dropouts", {static_cast<double>(steady.dropouts)});
    bench::keepValues(run, "needless_trims", {static_cast<double>(steady.needlessTrims)});
    bench::keepValues(run, "big_trims", {static_cast<double>(steady.bigTrims)});
    const double steadyP95 = pick(bench::absolute(ones), 95);
    const double seek1sP95 = pick(bench::absolute(seek1s), 95);
    const double seek4sP95 = pick(bench::absolute(seek4s), 95);
    const double steadyGoal = file ? 0.1 : 0.5;
    if (steadyP95 > steadyGoal || seek1sP95 > 5 || seek4sP95 > 5 || seek1s.empty() ||
        seek4s.empty()) {
      // A run that stops with an error shows no counters: the figures the goals name go out here.
      std::printf(
          "%s: steady 1 s windows p95 %.2f ms (goal %.1f), 1 s after a seek p95 %.1f ms over %zu "
          "(goal 5), 4 s after p95 %.1f ms over %zu (goal 5)\n",
          run.c_str(), steadyP95, steadyGoal, seek1sP95, seek1s.size(), seek4sP95, seek4s.size());
      state.SkipWithError("steady play or a seek apart by more than its goal");
    }
  }
}
BENCHMARK(BM_InStepOffset)
    ->ArgNames({"loopback", "busy", "file", "fx"})
    ->Args({0, 0, 0, 0})
    ->Args({1, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({1, 1, 0, 0})
    ->Args({0, 0, 1, 0})
    ->Args({0, 1, 1, 0})
    ->Args({0, 0, 1, 1})
    ->Args({0, 1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace palimbrosa
