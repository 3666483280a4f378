// This PC's ear in a listening round: whether it takes part, the recording of the window
// through the microphone, the checks on what came back, the envelope and its answer (the "env"
// line on a member, the host's own round on the host), and the ear's off state.
#include <fmt/format.h>

#include <cmath>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "livesync/envelope.h"

namespace palimbrosa::app {

namespace {

// Share of the window that may be missing, and the share of silence that is no hearing, in %.
constexpr int64_t kHolesPct = 5;
constexpr int64_t kSilentPct = 95;

bool micOn(Settings& s) {
  bool on = false;
  s.Read([&](const SettingsFields& f) { on = f.MicEnabled; });
  return on;
}

struct pcmStat {
  double mean = 0, rms = 0, peak = 0;
};

// Two passes, because the RMS is taken around the mean. It therefore leaves a constant offset out,
// while the peak, read from the raw samples, keeps it in: 90 and 110 give a mean of 100, an RMS of
// 10 and a peak of 110. An empty recording gives zeros.
pcmStat pcmStats(const std::vector<int16_t>& pcm) {
  pcmStat s;
  if (pcm.empty()) return s;
  double sum = 0;
  for (int16_t v : pcm) {
    sum += v;
    s.peak = std::max(s.peak, std::fabs(static_cast<double>(v)));
  }
  s.mean = sum / static_cast<double>(pcm.size());
  double sq = 0;
  for (int16_t v : pcm) sq += (v - s.mean) * (v - s.mean);
  s.rms = std::sqrt(sq / static_cast<double>(pcm.size()));
  return s;
}

std::vector<int16_t> minusDc(const std::vector<int16_t>& pcm, double mean) {
  std::vector<int16_t> out;
  out.reserve(pcm.size());
  for (int16_t v : pcm) {
    // Taking the offset out can leave the 16-bit range: -32768 with a mean of 100 would be -32868,
    // so it is clamped before the cast.
    const double r = std::round(v - mean);  // halves away from zero
    out.push_back(static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0)));
  }
  return out;
}

std::string dbfs(double level) {
  // Zero has no logarithm. For scale, a level of 16384 reads as -6.0 dBFS.
  if (level <= 0) return "−∞ dBFS";
  return fmt::format("{:.1f} dBFS", 20 * std::log10(level / 32768));
}

}  // namespace

void Listening::setEarFuncs(earFuncs f) {
  ear = std::move(f);
}

// Needs the switch on, a capture function that says yes, and no standing reason in earOff. It
// takes lv.mu, so it must not be called with that lock held.
bool Listening::earReady() {
  if (!micOn(*app.settings) || !ear.supported || !ear.supported()) return false;
  std::lock_guard lock(lv.mu);
  return lv.earOff.empty();
}

bool Listening::HostHasEar() {
  return earReady();
}

void Listening::OnListenWindow(int64_t t0, int32_t ms, const std::string& refId, bool) {
  const App::netOut sides = app.netOutNow();
  const int r = sides.role;
  const std::shared_ptr<party::Host>& h = sides.host;
  const std::shared_ptr<party::Client>& c = sides.client;
  if (r == 0) return;
  const bool out = app.partyFacet().isSteppedOut();
  const std::string me = app.ownId();
  // Both calls come before any decision to sit out, so the window is noted even on a PC that will
  // not record it.
  app.timing().anchorNoteWindow(t0, ms, refId);
  placeWindow();
  if (out) {
    app.rec->Note("SYNC", "🎧 the party listens — this PC stepped out, so it sits the round out");
    return;
  }
  if (earReady()) {
    if (app.karVoice.Load() != nullptr) {
      app.rec->Note("SYNC",
                    "🎧 the party listens — this PC's microphone is the party's PA, so it sits the "
                    "round out");
      return;
    }
    auto stopper = std::make_shared<std::stop_source>();
    {
      std::lock_guard lock(lv.mu);
      // Test and claim share one lock, so two windows cannot record at once; a window that comes
      // during another is dropped.
      if (lv.busy) return;
      lv.busy = true;
      lv.earStop = stopper;
    }
    // Asked again now that the stopper is in place: a switch-off or a departure just before found
    // nothing to stop. From here on earStopNow can reach this window.
    if (!earReady() || !inPartyNow()) {
      std::lock_guard lock(lv.mu);
      lv.busy = false;
      if (lv.earStop == stopper) lv.earStop = nullptr;
      return;
    }
    // A member gets t0 on the party's clock, which is its own plus hostOffset: 10000 with an
    // offset of 300 is 9700 here. On the host both are the same.
    const int64_t t0Local = r == 2 ? t0 - app.hostOffset() : t0;
    // Only the pointer that fits the role is passed on, and the task shares its ownership while it
    // records.
    app.go("the ear",
           [this, h = r == 1 ? h : nullptr, c = r == 2 ? c : nullptr, me, t0, t0Local, ms,
            stopper](std::stop_token) { earWindow(h, c, me, t0, t0Local, ms, stopper); });
    return;
  }
  std::string off;
  bool said = false, hint = false;
  const bool can = ear.supported && ear.supported();
  {
    // Read and set under one lock, so the explanation goes out once until earSwitched clears
    // noEarSaid. earHinted is not cleared there.
    std::lock_guard lock(lv.mu);
    off = lv.earOff;
    said = lv.noEarSaid;
    lv.noEarSaid = true;
    if (off.empty() && !lv.earHinted && can) {
      lv.earHinted = true;
      hint = true;
    }
  }
  if (!said)
    app.rec->Note(
        "SYNC",
        "🎧 the party listens to the room every so often — this PC is not measured: " +
            (off.empty() ? std::string("its microphone is off (💡 Sync › 🎤 Let this PC listen)")
                         : off));
  if (hint) app.emit({{"m", "toastKey"}, {"key", "LIVE_EAR_HINT"}, {"n", 0}});
}

void Listening::earWindow(const std::shared_ptr<party::Host>& h,
                          const std::shared_ptr<party::Client>& c, const std::string& me,
                          int64_t t0, int64_t t0Local, int32_t ms,
                          const std::shared_ptr<std::stop_source>& stopper) {
  bool answered = false;
  // Every way out frees the ear and counts a window that sent nothing.
  struct done {
    Listening& a;
    const std::shared_ptr<std::stop_source>& stopper;
    bool& answered;
    // Runs on every return, so earWindow must never return with lv.mu held. A failure that has set
    // earOff is not counted as a miss.
    ~done() {
      std::lock_guard lock(a.lv.mu);
      a.lv.busy = false;
      if (a.lv.earStop == stopper) a.lv.earStop = nullptr;
      if (answered)
        a.lv.earMiss = 0;
      else if (a.lv.earOff.empty())
        a.lv.earMiss++;
    }
  } release{*this, stopper, answered};

  earcap::Options o;
  o.Stop = stopper->get_token();
  base::Result<earcap::Window> got = ear.record(t0Local, ms, o);
  {
    // The recording is over, so there is nothing left to stop. busy stays set until the answer is
    // done.
    std::lock_guard lock(lv.mu);
    if (lv.earStop == stopper) lv.earStop = nullptr;
  }
  if (!got) {
    if (earcap::Is(got.error(), earcap::ErrStopped)) {
      app.rec->Note(
          "SYNC",
          "🎧 this PC stopped listening mid-round (its microphone was switched off, or the "
          "party ended) — nothing sent");
      // Nothing was sent, but being stopped is no fault of the ear: this resets earMiss instead of
      // raising it.
      answered = true;
      return;
    }
    earFailed(got.error());
    return;
  }
  const earcap::Window& w = *got;
  const int64_t n = static_cast<int64_t>(w.PCM.size());
  // The microphone may have been switched off since the recording ended. The test for 0 also
  // protects the divisions by n below.
  if (!earReady() || n == 0) return;
  if (w.Estimated) {
    app.rec->Note("SYNC", "🎧 this PC's recording came without capture times (" + w.Info +
                              ") — it sits this round out rather than send a guess");
    return;
  }
  // Exactly 5 % still passes: of 48000 samples, 2400 may be missing and 2401 are too many.
  if (int64_t{w.Holes} * 100 > n * kHolesPct) {
    app.rec->Note("SYNC",
                  fmt::format("🎧 this PC's recording had {}% of the window missing (a driver "
                              "glitch) — not sent",
                              int64_t{w.Holes} * 100 / n));
    return;
  }
  // Here the limit itself already refuses: 45600 silent samples of 48000 are 95 %.
  if (int64_t{w.Silent} * 100 >= n * kSilentPct) {
    app.rec->Note("SYNC", "🎧 this PC's microphone heard silence (muted, or blocked) — not sent");
    return;
  }
  std::vector<float> env = livesync::EnvelopeOnPhoneGrid(w.PCM, w.Rate);
  if (env.empty()) return;
  const double live = livesync::Liveliness(env);
  anchorNoteEar(live);
  app.rec->Note("SYNC",
                fmt::format("🎧 this PC listened: {:.1f} s at {} Hz ({} processing), first sample "
                            "{:+.2f} ms from the window, liveliness {:.2f} — answered",
                            static_cast<double>(n) / w.Rate, w.Rate,
                            w.Raw ? "raw" : "the sound server's default",
                            w.StartMs - static_cast<double>(t0Local), live));
  app.rec->Note("SYNC", earEvidence(live, w));
  if (h) {
    h->LiveLocalEnvelope(t0, std::move(env));
    answered = true;
    return;
  }
  if (c) {
    const std::vector<uint8_t> q = livesync::Quantise(env);
    // Puts the first sample back on the party's clock with the offset used at the start, even if
    // hostOffset has moved since. With t0 at 10000, t0Local at 9700 and a start at 9702.4, 10002
    // is sent.
    const double c0 = static_cast<double>(t0 - t0Local) + w.StartMs;
    c->SendEnv(me, t0, livesync::Encode(q), static_cast<int64_t>(std::round(c0)));
    answered = true;
  }
}

// Three kinds of error last and turn the ear off until earSwitched; any other costs this round
// alone and leaves earOff empty, so earWindow counts a miss.
void Listening::earFailed(const std::string& err) {
  std::string off, toastKey;
  if (earcap::Is(err, earcap::ErrPrivacy)) {
    off = "the sound server is not letting this app use the microphone";
    toastKey = "EAR_MIC_BLOCKED";
  } else if (earcap::Is(err, earcap::ErrNoMicrophone)) {
    off = "this PC has no microphone";
    toastKey = "EAR_NO_MIC";
  } else if (earcap::Is(err, earcap::ErrNotNative)) {
    off = "this build cannot record natively";
  } else {
    app.rec->Note("SYNC", "🎧 this PC could not listen this round: " + err);
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(lv.mu);
    // A later failure replaces the reason, but the warning and the toast go out only when the ear
    // was not already off.
    first = lv.earOff.empty();
    lv.earOff = off;
  }
  if (!first) return;
  app.rec->Note("WARN", "🎧 this PC's ear is off for now: " + off);
  if (!toastKey.empty()) app.toastKey(toastKey);
}

// Forgetting the reason lets a blocked or missing microphone be tried again at the next window. A
// recording in flight is stopped only if the switch is now off.
void Listening::earSwitched() {
  {
    std::lock_guard lock(lv.mu);
    lv.earOff.clear();
    lv.noEarSaid = false;
    lv.earMiss = 0;
  }
  if (!micOn(*app.settings)) earStopNow();
}

void Listening::earStopNow() {
  std::shared_ptr<std::stop_source> s;
  {
    std::lock_guard lock(lv.mu);
    s = std::move(lv.earStop);
    lv.earStop = nullptr;
  }
  // request_stop runs its registered callbacks on this thread, so it is called after lv.mu is
  // released. Moving the pointer out first means a second call finds nothing to stop.
  if (s) s->request_stop();
}

std::string Listening::earEvidence(double liveliness, const earcap::Window& w) {
  const pcmStat s = pcmStats(w.PCM);
  double clean = liveliness;
  // An offset under one sample step is not worth a second envelope, so both figures are then the
  // same.
  if (std::fabs(s.mean) >= 1)
    clean = livesync::Liveliness(livesync::EnvelopeOnPhoneGrid(minusDc(w.PCM, s.mean), w.Rate));
  // A recording whose samples are all equal has an RMS of 0, which must not be divided by.
  const double share = s.rms == 0 ? 0 : std::fabs(s.mean) / s.rms * 100;
  return fmt::format(
      "🎧 this PC's ear, for the record: the music at {} RMS (peak {}), a DC offset of {:+.0f} "
      "({:.0f} % of the RMS) — liveliness {:.2f} as heard, {:.2f} with the offset taken out · {}",
      dbfs(s.rms), dbfs(s.peak), s.mean, share, liveliness, clean, w.Info);
}

}  // namespace palimbrosa::app
