/*
 * Times spoken lines and a riser against the party clock on this PC's output, which it opens when
 * wanted and closes once idle. SayAt lets the engine speak on a separate thread, the result is
 * posted back to spoken, and whenOut holds it until there is an output on which ready can place
 * the clip. The riser reaches its output the same way, through riserReady. The fields have no
 * lock, so calls, posted results and timers must share one queue. A newer line, riser or opening
 * raises its counter, and whatever comes back with an older number is discarded.
 */
#include "stagevoice/voice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "stage/riser.h"

namespace palimbrosa::stagevoice {
namespace {

// A late voice is an echo of the other devices: a line ready later than this is not said.
constexpr int64_t kLateLimitMs = 400;
// A line ready after its instant starts this far from now, whole.
constexpr int64_t kLateStartMs = 120;
constexpr int64_t kIdleCloseMs = 4000;
constexpr int kRiserRate = 22050;
constexpr int kMaxOpenFailures = 2;
const char* const kNoOutput = "this PC's own output is not available";

// Stopping an output can wait for the audio driver: never on the owner's queue.
void stopAside(std::shared_ptr<Out> o) {
  if (o) std::thread([o = std::move(o)] { o->Stop(); }).detach();
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::shared_ptr<Voice> Voice::Make(Config cfg) {
  return std::make_shared<Voice>(std::move(cfg));
}

Voice::Voice(Config c) : cfg(std::move(c)) {}

// The timer holds a weak reference, so one that fires after the Voice is gone does nothing.
// Without cfg.After the returned Cancel is empty, which callers test before calling it.
Cancel Voice::after(int64_t ms, std::function<void(Voice&)> fn) {
  if (!cfg.After) return {};
  return cfg.After(std::max<int64_t>(0, ms), [w = weak_from_this(), fn = std::move(fn)] {
    if (std::shared_ptr<Voice> v = w.lock()) fn(*v);
  });
}

void Voice::note(const std::string& text) const {
  if (cfg.Note) cfg.Note(text);
}

double Voice::gain() const {
  if (!cfg.Gain) return 1;
  const double g = cfg.Gain();
  if (std::isnan(g) || g < 0) return 0;
  return std::min(g, 1.0);
}

int64_t Voice::partyNow() const {
  if (out) return out->PartyNow();
  return cfg.Party ? cfg.Party() : 0;
}

void Voice::Warm() {
  if (cfg.Engine && !failed) cfg.Engine->Warm();
}

void Voice::WarmOut() {
  wantOut();
  if (out) keep(partyNow());
}

void Voice::SayAt(const std::string& text, const std::string& textEn, const std::string& lang,
                  int64_t atMs, std::function<void()> onStart, std::function<void()> onEnd) {
  // Raised before anything else, so a line still being rendered is recognised as old; the previous
  // line's onEnd runs before the new one takes its place.
  gen++;
  stopLine();
  if (cur) endLine(cur);
  auto ln = std::make_shared<line>();
  ln->onEnd = std::move(onEnd);
  cur = ln;
  if (blank(text) || !cfg.Engine || failed) return endLine(ln);
  wantOut();
  std::thread([w = weak_from_this(), eng = cfg.Engine, postTo = cfg.Post, g = gen, ln, text, textEn,
               lang, atMs, onStart = std::move(onStart)]() mutable {
    base::Result<Speech> r = eng->Speak(text, textEn, lang);
    if (!postTo) return;
    postTo([w, g, ln, atMs, onStart = std::move(onStart), r = std::move(r)]() mutable {
      if (std::shared_ptr<Voice> v = w.lock())
        v->spoken(g, ln, atMs, std::move(onStart), std::move(r));
    });
  }).detach();
}

void Voice::spoken(int g, const std::shared_ptr<line>& ln, int64_t atMs,
                   std::function<void()> onStart, base::Result<Speech> r) {
  if (g != gen) return endLine(ln);
  if (!r.ok()) {
    if (r.error() == kNoEngine) {
      // Only this error sets failed, which makes later lines end at once without asking the
      // engine.
      failed = true;
      if (!std::exchange(failNoted, true))
        note("🎤 stage voice: no speech engine on this PC — the countdown is shown, not spoken");
    } else {
      note("🎤 stage voice: the engine could not say the line (" + r.error() + ")");
    }
    return endLine(ln);
  }
  if (r->PCM.empty() || r->Rate <= 0) {
    note("🎤 stage voice: the line came back empty — not said");
    return endLine(ln);
  }
  auto sp = std::make_shared<Speech>(std::move(*r));
  whenOut([this, g, ln, atMs, onStart = std::move(onStart), sp](std::shared_ptr<Out> o,
                                                                const std::string& err) {
    ready(g, ln, atMs, onStart, o, err, *sp);
  });
}

void Voice::ready(int g, const std::shared_ptr<line>& ln, int64_t atMs,
                  std::function<void()> onStart, const std::shared_ptr<Out>& o,
                  const std::string& err, const Speech& sp) {
  if (g != gen) return endLine(ln);
  if (!o) {
    note("🎤 stage voice: this PC's own output is not open (" + (err.empty() ? "none here" : err) +
         ") — the line is not said");
    return endLine(ln);
  }
  const int64_t now = o->PartyNow();
  // With atMs 10000 a line is still said when now is 10400 and dropped at 10401.
  if (atMs - now < -kLateLimitMs) {
    note(
        fmt::format("🎤 stage voice: the line was ready {} ms after its instant — not said (a late "
                    "voice is an echo)",
                    now - atMs));
    return endLine(ln);
  }
  std::vector<int16_t> samples = toRate(sp.PCM, sp.Rate, o->Rate(), gain());
  if (samples.empty()) return endLine(ln);
  int64_t start = atMs;
  std::string late;
  // With atMs 10000 and now 10050 the line moves to 10170 and is noted as 170 ms late; starting in
  // the past would lose its first words.
  if (atMs < now + kLateStartMs) {
    start = now + kLateStartMs;
    late = fmt::format(" {} ms after its instant (ready late, said whole)", start - atMs);
  }
  stopLine();
  const int64_t dur = int64_t(samples.size()) * 1000 / o->Rate();
  o->Play(Clip{kLineClip, double(start), std::move(samples)});
  lineOn = true;
  lineStart = after(start - now, [g, onStart](Voice& v) {
    if (g == v.gen && onStart) onStart();
  });
  lineEnd = after(start + dur - now + 150, [g, ln](Voice& v) {
    if (g != v.gen) return;
    v.stopLine();
    v.endLine(ln);
  });
  keep(start + dur);
  note(fmt::format(
      "🎤 stage voice: the line is said{} — {}, {}, {} ms (ready {} ms before its "
      "instant)",
      late, sp.Lang, sp.Voice.empty() ? "the default voice" : sp.Voice, dur, atMs - now));
}

void Voice::stopLine() {
  if (lineStart) std::exchange(lineStart, {})();
  if (lineEnd) std::exchange(lineEnd, {})();
  if (lineOn) {
    lineOn = false;
    if (out) out->Remove(kLineClip);
  }
}

void Voice::endLine(std::shared_ptr<line> ln) {  // by value: ln may be cur itself
  if (!ln || ln->ended) return;
  // Marked and detached from cur before the callback, so onEnd runs at most once and may itself
  // start a new line.
  ln->ended = true;
  if (cur == ln) cur.reset();
  if (ln->onEnd) ln->onEnd();
}

void Voice::CancelLine() {
  gen++;
  stopLine();
  if (cur) endLine(cur);
}

void Voice::RiserUntil(int64_t endMs) {
  StopRiser();
  const int64_t ms = endMs - partyNow();
  if (ms < 300 || ms > 6000) return;
  const int g = ++riserGen;
  auto pcm =
      std::make_shared<std::vector<int16_t>>(stage::Riser(kRiserRate, ms, (ms & 0xFFF) + 24301));
  wantOut();
  whenOut([this, g, endMs, pcm](std::shared_ptr<Out> o, const std::string&) {
    riserReady(g, endMs, o, *pcm);
  });
}

void Voice::riserReady(int g, int64_t endMs, const std::shared_ptr<Out>& o,
                       const std::vector<int16_t>& pcm) {
  if (!o || g != riserGen) return;
  std::vector<int16_t> samples = toRate(pcm, kRiserRate, o->Rate(), gain());
  if (samples.empty()) return;
  // Counted back from the end by the converted length: 44100 samples at 44100 Hz ending at 10000
  // start at 9000. If that has already passed, the mix in mix.cpp skips the missed part and the
  // riser still ends on time.
  const double at = double(endMs) - double(samples.size()) * 1000 / o->Rate();
  o->Play(Clip{kRiserClip, at, std::move(samples)});
  riserOn = true;
  riserEnd = after(endMs - o->PartyNow() + 200, [g](Voice& v) {
    if (g == v.riserGen) v.StopRiser();
  });
  keep(endMs);
}

void Voice::StopRiser() {
  riserGen++;
  if (riserEnd) std::exchange(riserEnd, {})();
  if (riserOn) {
    riserOn = false;
    if (out) out->Remove(kRiserClip);
  }
}

// The line and the riser go first: their counters have moved on by the time closeOut answers the
// waiters, so those end quietly, without a note that the output is not open.
void Voice::StopAll() {
  CancelLine();
  StopRiser();
  closeOut();
}

void Voice::Shutdown() {
  StopAll();
  if (cfg.Engine) cfg.Engine->Close();
  failed = true;
}

void Voice::wantOut() {
  if (out && !out->Alive()) {
    note("🎤 stage voice: this PC's own output went away — opening it again");
    dropOut();
  }
  if (out || opening || !cfg.Open || outFails >= kMaxOpenFailures) return;
  opening = true;
  const int g = ++outGen;
  std::thread([w = weak_from_this(), open = cfg.Open, postTo = cfg.Post, g] {
    base::Result<std::shared_ptr<Out>> r = open();
    std::shared_ptr<Out> o = r.ok() ? *r : nullptr;
    // When posting fails the callback will not run, and o is the reference left to stop the output
    // with, r having been moved away.
    const bool posted = postTo && postTo([w, g, r = std::move(r)]() mutable {
                          if (std::shared_ptr<Voice> v = w.lock())
                            v->opened(g, std::move(r));
                          else if (r.ok())
                            stopAside(*r);
                        });
    if (!posted) stopAside(o);
  }).detach();
}

void Voice::opened(int g, base::Result<std::shared_ptr<Out>> r) {
  // The output was closed or wanted anew during this opening, so this one has no user. The opening
  // flag is left alone, as it may belong to a newer attempt.
  if (g != outGen) {
    if (r.ok()) stopAside(*r);
    return;
  }
  opening = false;
  std::string err = r.ok() ? (*r ? "" : "no output") : r.error();
  if (!err.empty()) {
    outFails++;
    if (outFails <= kMaxOpenFailures)
      note(
          "🎤 stage voice: this PC's own output did not open (" + err + ")" +
          (outFails == kMaxOpenFailures ? " — no line or riser for the rest of this session" : ""));
  } else {
    out = *r;
  }
  // The list is taken out first because a waiter can run an onEnd that wants the output again and
  // adds to waiters during the loop.
  for (outWaiter& w : std::exchange(waiters, {}))
    w(out, err);
  if (out) keep(partyNow());
}

void Voice::whenOut(outWaiter fn) {
  if (out && out->Alive()) return fn(out, "");
  if (opening) return waiters.push_back(std::move(fn));
  fn(nullptr, kNoOutput);
}

// With until 10000 and 7000 now, the timer is set for 3000 + 4000 = 7000 ms. A shorter need does
// not cut a longer one, since keepUntil takes the larger.
void Voice::keep(int64_t until) {
  keepUntil = std::max(keepUntil, until);
  if (!out) return;
  if (idle) std::exchange(idle, {})();
  const int g = outGen;
  idle = after(std::max<int64_t>(0, keepUntil - partyNow()) + kIdleCloseMs, [g](Voice& v) {
    v.idle = {};
    if (g != v.outGen || !v.out) return;
    const int64_t now = v.partyNow();
    // cur holds the output open for a line still being rendered, which has no clip yet. While in
    // use, the output gets another round of at least kIdleCloseMs.
    if (!v.lineOn && !v.riserOn && !v.cur && now >= v.keepUntil)
      v.closeOut();
    else
      v.keep(now);
  });
}

void Voice::closeOut() {
  outGen++;
  opening = false;
  for (outWaiter& w : std::exchange(waiters, {}))
    w(nullptr, "closed");
  if (idle) std::exchange(idle, {})();
  dropOut();
  keepUntil = 0;
}

// The clips go with the output, so the flags are cleared and no Remove for them is later sent to
// the next one.
void Voice::dropOut() {
  lineOn = false;
  riserOn = false;
  stopAside(std::exchange(out, nullptr));
}

}  // namespace palimbrosa::stagevoice
