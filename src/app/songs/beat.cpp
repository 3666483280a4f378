/*
 * Decides whether this PC's sound is captured for the dancers, and turns the tracker's estimates
 * into "beat" messages. beatTick drives it: it compares the person's setting, the page's wish and
 * the party's state with the running capture, then starts, stops or reads it. Starts and stops run
 * as App tasks, with beatRun's generation number linking a start to the moment it was asked for.
 * Decisions are made under beat.mu, and the log and page calls follow once it is released.
 */
#include "app/songs/beat.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/songs/songs.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kStartRetryMs = 60000;
constexpr int64_t kSayAgainMs = 2000;

class loopbackCapture final : public beatCapture {
 public:
  explicit loopbackCapture(std::shared_ptr<loopback::Capture> c) : c_(std::move(c)) {}
  bool Done() const override { return c_->Done(); }
  std::string Err() const override { return c_->Err(); }
  std::string Info() const override { return c_->Info(); }
  void Stop() override { c_->Stop(); }

 private:
  std::shared_ptr<loopback::Capture> c_;
};

}  // namespace

beatStartFn beatCaptureStart =
    [](loopback::ChunkFn fn) -> base::Result<std::shared_ptr<beatCapture>> {
  auto r = loopback::Start(std::move(fn));
  if (!r.ok()) return base::Fail(r.error());
  return std::shared_ptr<beatCapture>(std::make_shared<loopbackCapture>(*r));
};

std::function<bool()> beatCaptureSupported = [] { return loopback::Supported(); };

// Doubles or halves the period until it lies in the range, which spans exactly one factor of two,
// so a usable period has one result. For example 250 gives 500, 1000 gives 500, and 760 gives 380
// because the upper end is excluded. Zero, negative and non-finite input gives 0.
double beatFold(double p) {
  if (!std::isfinite(p) || p <= 0) return 0;
  // The bound only guarantees an end: even the smallest positive double needs fewer than 1100
  // doublings to reach 380.
  for (int i = 0; i < 2100 && p < 380; i++)
    p *= 2;
  for (int i = 0; i < 2100 && p >= 760; i++)
    p /= 2;
  return p >= 380 && p < 760 ? p : 0;
}

// Leaves starting alone, because a start under way clears it itself in beatStart, where the raised
// gen tells it to discard its capture.
std::shared_ptr<beatCapture> beatRun::stopLocked() {
  gen++;
  std::shared_ptr<beatCapture> c = std::move(cap);
  cap = nullptr;
  tr = nullptr;
  okSaid = false;
  return c;
}

// Only records the wish; the next beatTick acts on it.
void Songs::beatSetWant(bool on) {
  std::lock_guard lock(beat.mu);
  beat.want = on;
}

// Logs only a real change, but answers the page each time and runs beatTick at once, so that
// switching off does not wait for the next tick.
void Songs::beatListen(bool on) {
  bool changed = false;
  app.settings->Set([&](SettingsFields& s) {
    changed = s.BeatListen != on;
    s.BeatListen = on;
  });
  if (changed) {
    app.rec->Note(
        "HUMAN",
        on ? "🕺 Tiko & Nuna may listen to this PC's own music for its beat (never the "
             "microphone; the desktop may show its microphone light while they do)"
           : "🕺 Tiko & Nuna dance on the party's beat (they no longer listen to this PC's "
             "music)");
  }
  app.emit({{"m", "beatListen"}, {"on", on}});
  beatTick();
}

// Stopping can block, so it runs as a task; the lambda's copy keeps the capture alive until then.
// Null is accepted, which lets callers pass on whatever stopLocked returned.
void Songs::beatStopAside(std::shared_ptr<beatCapture> c) {
  if (c) app.task("the dancers' beat", [c] { c->Stop(); });
}

// App state, settings and beat state are read one after another, so app.mu and beat.mu are never
// held together. Results are gathered in locals and acted on after the unlock.
void Songs::beatTick() {
  int r = 0;
  bool playing = false, out = false;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
    playing = app.state.Playing && (!app.state.VideoId.empty() || !app.state.FileId.empty());
    out = app.stepped;
  }
  bool listen = false;
  int64_t pathMs = 0;
  app.settings->Read([&](const SettingsFields& s) {
    listen = s.BeatListen;
    pathMs = s.AudioPathMs;
  });
  const int64_t t = app.now();

  bool wanted = false, forceOff = false, startNow = false, haveEst = false;
  int64_t gen = 0;
  std::shared_ptr<beatCapture> toStop;
  std::string ended;
  palimbrosa::beat::Estimate est;
  {
    std::lock_guard lock(beat.mu);
    // All conditions must hold at once; role 0 or a PC that has stepped out ends the capture just
    // as switching the setting off does.
    wanted = listen && beat.want && r != 0 && playing && !out && beatCaptureSupported();
    if (!wanted) {
      forceOff = beat.cap || beat.starting;
      if (forceOff) toStop = beat.stopLocked();
    } else if (!beat.cap && !beat.starting) {
      // After a failure at 100000 ms, the next try comes at 160000 ms at the earliest. An ordinary
      // stop leaves failAt alone, so it adds no wait.
      if (beat.failAt == 0 || t - beat.failAt >= kStartRetryMs) {
        // Set under the lock before the task exists, so a second tick cannot launch another start.
        beat.starting = startNow = true;
        gen = beat.gen;
      }
    } else if (beat.cap) {
      if (beat.cap->Done()) {
        ended = beat.cap->Err();
        if (ended.empty()) ended = "it stopped";
        toStop = beat.stopLocked();
        // A capture that ended by itself counts as a failure, which keeps a dying one from being
        // restarted on each tick.
        beat.failAt = t;
      } else {
        est = beat.tr->EstimateAt(t);
        haveEst = true;
      }
    }
  }
  beatStopAside(toStop);
  if (startNow) {
    app.task("the dancers' beat", [this, gen] { beatStart(gen); });
    return;
  }
  if (!ended.empty()) {
    app.rec->Note("SYNC", "🕺 this PC's own sound stopped reaching the dancers (" + ended +
                              ") — the party's beat until it is back");
  }
  if (wanted && haveEst && est.OK) {
    const double folded = beatFold(est.PeriodMs);
    if (folded > 0) {
      const int64_t bpm = std::llround(est.BPM);
      // The age is measured at the ear: with t 10000, a beat at 9700 and an audio path of 120 ms,
      // it is 180 ms. The BPM is the tracker's own, not recomputed from the folded period.
      beatSay(true, std::llround(folded), bpm, t - est.BeatAtMs - pathMs, t, false, est.Conf);
      bool first = false;
      {
        std::lock_guard lock(beat.mu);
        first = !beat.okSaid;
        beat.okSaid = true;
      }
      if (first) {
        app.rec->Note(
            "SYNC", fmt::format("🕺 Tiko & Nuna dance to this PC's own music: {} BPM (heard from "
                                "its own sound — no microphone)",
                                bpm));
      }
      return;
    }
  }
  beatSay(false, 0, 0, 0, t, forceOff, 0);
}

// Sends on a changed state, period or BPM, or when forced. An unchanged good beat is repeated
// after 2 s so the page gets a newer age, while an unchanged "no beat" stays silent. Age and
// confidence alone trigger nothing.
void Songs::beatSay(bool ok, int64_t period, int64_t bpm, int64_t age, int64_t t, bool force,
                    double conf) {
  const beatSaid said{ok, ok ? period : 0, ok ? bpm : 0};
  {
    std::lock_guard lock(beat.mu);
    const bool due = said != beat.last || (ok && t - beat.lastAt >= kSayAgainMs) || force;
    if (!due) return;
    beat.last = said;
    beat.lastAt = t;
  }
  if (!ok) {
    app.emit({{"m", "beat"}, {"ok", false}});
    return;
  }
  app.emit({{"m", "beat"},
            {"ok", true},
            {"period", period},
            {"bpm", bpm},
            {"age", age},
            {"conf", std::round(conf * 100) / 100}});
}

// Runs as a task, and gen is the value seen when the start was decided. A stop in between raises
// beat.gen, and the new capture is then stopped instead of stored.
void Songs::beatStart(int64_t gen) {
  auto tr = palimbrosa::beat::NewTracker(loopback::kRate);
  // The callback owns its tracker and its log guard: a capture thread that outlives our stop
  // feeds a tracker nobody reads, never freed memory.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Recorder> log = app.rec;
  loopback::ChunkFn fn = [tr, warned, log](std::span<const float> s, int rate, int64_t at) {
    if (rate == tr->SampleRate()) {
      tr->Push(s.data(), s.size(), at);
      return;
    }
    // The exchange lets one warning through per start, though each chunk at the wrong rate is
    // dropped.
    if (!warned->exchange(true)) {
      log->Note(
          "WARN",
          fmt::format("🕺 this PC's sound came at {} Hz, the beat tracker expects {} — Tiko & "
                      "Nuna keep the party's beat",
                      rate, tr->SampleRate()));
    }
  };
  base::Result<std::shared_ptr<beatCapture>> r = beatCaptureStart(std::move(fn));
  const int64_t t = app.now();
  bool fresh = false, firstFailure = false;
  {
    std::lock_guard lock(beat.mu);
    // Cleared on every outcome, stale starts included; left set, it would block all later starts.
    beat.starting = false;
    if (!r.ok()) {
      beat.failAt = t;
      firstFailure = !beat.failSaid;
      // Never reset here, so repeated failures reach the log once while the page hears of each.
      beat.failSaid = true;
    } else if (beat.gen == gen) {
      beat.cap = *r;
      beat.tr = tr;
      fresh = true;
    }
  }
  if (!r.ok()) {
    app.emit({{"m", "beat"}, {"ok", false}, {"why", "unavailable"}});
    if (firstFailure) {
      const std::string why =
          loopback::IsUnavailable(r.error())
              ? "the sound server here cannot hand an app its own sound (" + r.error() + ")"
              : r.error();
      app.rec->Note("SYNC", "🕺 Tiko & Nuna keep the party's own beat: " + why);
    }
    return;
  }
  if (!fresh) {
    (*r)->Stop();  // a stop came while it started
    return;
  }
  app.rec->Note("SYNC", "🕺 listening to this PC's own music for its beat: " + (*r)->Info());
}

// Forces the "no beat" message only if something was running or starting, so a needless stop stays
// silent.
void Songs::beatStop() {
  bool had = false;
  std::shared_ptr<beatCapture> c;
  {
    std::lock_guard lock(beat.mu);
    had = beat.cap || beat.starting;
    c = beat.stopLocked();
  }
  beatStopAside(c);
  if (had) beatSay(false, 0, 0, 0, app.now(), true, 0);
}

}  // namespace palimbrosa::app
