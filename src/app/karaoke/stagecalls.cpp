// Stage calls on this PC, the host's own included: each call's countdown band on the page, its
// spoken line said at the call's party instant with the music held down while it sounds, this
// PC's microphone held shut until its own call (and its own line) is over, and the rising sound
// while a switched video loads late. Everything here runs on the karaoke work queue.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/party/party.h"
#include "app/timing/clock.h"
#include "ui/phonetext.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Books each stage call in a member record and lets the verdict drive the page band, the spoken
// line, the microphone wait and the log. The voice behind the sound is built on first use by
// stg(), and several of its callbacks reach the karaoke side only through a shared life record
// guarded by a mutex. A microphone wait ends in a timer that asks again, so stageMicHeld both
// answers and re-arms. Teardown raises a generation number that silences older timers, while
// stageGone cuts the life record off for good.
std::function<std::shared_ptr<stagevoice::Engine>(std::function<void(const std::string&)>)>
    stageEngineHook = [](std::function<void(const std::string&)> note) {
      return stagevoice::NewEspeakEngine(std::move(note));
    };
stageOpener stageOutHook = [](std::function<int64_t()> party,
                              std::function<void(const std::string&)> note) {
  return stagevoice::OpenNative(std::move(party), std::move(note));
};

namespace {

// The microphone re-check's windows: past these, a wait is a wrong clock, not a countdown.
constexpr int64_t kMicWaitMaxMs = 24000;
constexpr int64_t kLineWaitMaxMs = 28000;

std::string kindWord(int32_t kind) {
  return kind == wire::kStageIn ? "in" : "out";
}

}  // namespace

void AppCalls::OnKarStage(const wire::KarStage& stage) {
  self().post([this, stage] { self().karaoke().stageCall(stage); });
}

void AppCalls::stageLateLoad(int64_t seq) {
  self().karaoke().stageLateLoad(seq);
}

stageRun& Karaoke::stg() {
  if (st.voice) return st;
  const std::shared_ptr<stageLife> life = st.life;
  {
    std::lock_guard lock(life->mu);
    // After stageGone a voice made late stays cut off: k remains null, so its posts return false
    // and its notes are dropped.
    if (!life->gone) life->k = this;
  }
  // The record is written outside the lock the stage output's clock takes on its audio thread.
  auto note = [life, rec = app.rec](const std::string& l) {
    bool live = false;
    {
      std::lock_guard lock(life->mu);
      live = life->k != nullptr;
    }
    if (live) rec->Note("PARTY", l);
  };
  stagevoice::Config c;
  c.Engine = stageEngineHook ? stageEngineHook(note) : nullptr;
  {
    std::lock_guard lock(life->mu);
    life->engine = c.Engine;
  }
  c.Open = [life]() -> base::Result<std::shared_ptr<stagevoice::Out>> {
    stageOpener open;
    {
      std::lock_guard lock(life->mu);
      open = life->open ? life->open : stageOutHook;
    }
    // The opener was copied under the lock and runs outside it: the clock and note callbacks it
    // receives take the same mutex, which is not recursive.
    if (!open) return base::Fail("no stage output on this PC");
    return open(
        [life]() -> int64_t {
          std::lock_guard lock(life->mu);
          return life->k ? life->k->voiceNow() : 0;
        },
        [life](const std::string& l) {
          std::lock_guard lock(life->mu);
          if (life->k) life->k->noteRT("PARTY", l);
        });
  };
  c.Post = [life](std::function<void()> fn) {
    // The lock is held across the post, so stageGone cannot clear k between the check and the use;
    // false tells the voice that nothing was queued.
    std::lock_guard lock(life->mu);
    return life->k != nullptr && life->k->app.karQ.post(std::move(fn));
  };
  c.After = [this](int64_t ms, std::function<void()> fn) { return stageAfter(ms, std::move(fn)); };
  c.Party = [this] { return voiceNow(); };
  c.Gain = [this] {
    int volume = 100;
    app.settings->Read([&](const SettingsFields& f) { volume = f.Volume; });
    // The setting is a percentage, read afresh on each call: 80 gives 0.8.
    return volume / 100.0;
  };
  c.Note = note;
  st.voice = stagevoice::Voice::Make(std::move(c));
  return st;
}

// Takes effect at the next opening of an output, because the opener is looked up each time; one
// already open is not changed.
void Karaoke::setStageOut(stageOpener open) {
  std::lock_guard lock(st.life->mu);
  st.life->open = std::move(open);
}

void Karaoke::stageGone() {
  std::shared_ptr<stagevoice::Engine> engine;
  {
    std::lock_guard lock(st.life->mu);
    st.life->gone = true;
    st.life->k = nullptr;
    engine = st.life->engine.lock();
  }
  // Closed after the lock is released, because the engine's note takes that same mutex.
  if (engine) engine->Close();
}

stagevoice::Cancel Karaoke::stageAfter(int64_t ms, std::function<void()> fn) {
  if (st.after) return st.after(ms, std::move(fn));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<party::Timer> t =
      app.timers().After(std::max<int64_t>(0, ms), [this, cancelled, gen = st.gen, fn] {
        app.karQ.post([this, cancelled, gen, fn] {
          if (!cancelled->load() && gen == st.gen) fn();
        });
      });
  return [cancelled, t] {
    // Stopping the timer cannot take back a task it has already posted; the flag, read when that
    // task runs, does.
    cancelled->store(true);
    t->Stop();
  };
}

void Karaoke::stageCall(const wire::KarStage& call) {
  const karSnapshot snap = app.karSnap();
  if (!snap.inParty) return;
  const int64_t now = app.now();
  const bool steppedOut = app.partyFacet().isSteppedOut();
  stageRun& s = stg();
  // The second argument is local time minus party time. With a local 10000 and a party 10250 it is
  // -250, so the party instant 13250 is the local 13000.
  const stage::CallVerdict v = s.m.OnCall(now, now - voiceNow(), snap.myId, steppedOut, call);
  if (v.code == stage::CallVerdict::kNotCountdown) {
    app.rec->Note("WARN", fmt::format("🎤 a stage call ending {} ms from now — not a countdown (the "
                                      "clock?); ignored",
                                      v.msLeft));
    return;
  }
  if (v.code != stage::CallVerdict::kShow) return;
  // A repeat of the booked call keeps its pending timer and line; a different call first clears
  // away those of the one before.
  if (!v.same) {
    if (s.mic) std::exchange(s.mic, {})();
    s.voice->CancelLine();
  }
  std::string line = fmt::format("🎤 stage call #{}: {} karaoke mode", call.Seq,
                                 call.Kind == wire::kStageIn ? "entering" : "leaving");
  if (!call.SingerId.empty())
    line += " — " + wire::Text(call.SingerName, 40) + (v.mine ? " (this PC)" : "");
  line += fmt::format(" — the countdown {}ends in {} ms", v.same ? "now " : "", v.msLeft);
  if (call.Switching)
    line += call.Kind == wire::kStageIn ? "; the karaoke version starts then"
                                        : "; the song comes back then";
  if (!v.same && call.SayHostMs <= 0)
    line += "; no spoken line";
  else if (!v.same && steppedOut)
    line += "; this PC stepped out: the line is not said here";
  app.rec->Note("PARTY", line);
  app.kar.stageEnd = v.endLocal;
  // Zero means this call sets no microphone wait; otherwise the instant is local, and 13000 at now
  // 10000 arms 3000 ms.
  if (v.micOpenAt != 0) armMic(v.micOpenAt - now);
  if (v.say)
    stageSay(call);
  else if (!v.same && call.Switching && !steppedOut)
    s.voice->WarmOut();
  stageEmit(call, v.msLeft, v.same, v.mine);
}

void Karaoke::stageEmit(const wire::KarStage& call, int64_t msLeft, bool later, bool mine) {
  app.emit(wire::Object{{"m", "kstage"},
                        {"k", kindWord(call.Kind)},
                        {"sq", call.Seq},
                        {"id", call.SingerId},
                        {"name", call.SingerId.empty() ? "" : wire::Text(call.SingerName, 40)},
                        {"me", mine},
                        {"sw", call.Switching},
                        {"ms", msLeft},
                        {"later", later}});
}

void Karaoke::stageSay(const wire::KarStage& call) {
  const std::string name = call.SingerId.empty() ? "" : wire::Text(call.SingerName, 40);
  // The key follows the cleaned name, not the id: a nameless entry gives STAGE_SAY_IN_NONAME.
  const std::string key =
      std::string(call.Kind == wire::kStageIn ? "STAGE_SAY_IN" : "STAGE_SAY_OUT") +
      (name.empty() ? "_NONAME" : "");
  std::string lang;
  app.settings->Read([&](const SettingsFields& f) { lang = f.Lang; });
  const int64_t seq = call.Seq;
  st.voice->SayAt(
      ui::PhoneText(key, lang, name), ui::PhoneText(key, "en", name), lang, call.SayHostMs,
      [this] {
        st.duck = true;
        karSyncDuckAt(false, false);
      },
      [this, seq] {
        st.duck = false;
        karSyncDuckAt(false, false);
        if (st.m.lineSeq != seq || !st.m.linePending) return;
        // Cleared before the voice is synced, since stageMicHeld would otherwise still count the
        // line as pending.
        st.m.linePending = false;
        const karSnapshot snap = app.karSnap();
        if (!snap.inParty) return;
        karSyncVoice(snap);
        karEmit();
      });
}

void Karaoke::armMic(int64_t ms) {
  // At most one re-check is pending; a new one replaces it.
  if (st.mic) std::exchange(st.mic, {})();
  st.mic = stageAfter(ms, [this] {
    // Emptied first, so that a wait armed again during the sync below is not wiped out.
    st.mic = {};
    const karSnapshot snap = app.karSnap();
    if (!snap.inParty) return;
    karSyncVoice(snap);
    karEmit();
  });
}

bool Karaoke::stageMicHeld() {
  const int64_t now = app.now();
  stage::Member& m = st.m;
  // An opening at 13000 holds at 10000 (3000 left) and no longer at 13000 (0 left). A wait over
  // the limit is ignored, so a wrong clock cannot keep the microphone shut.
  if (const int64_t wait = m.micOpenAt - now; wait >= 1 && wait <= kMicWaitMaxMs) {
    armMic(wait);
    if (!std::exchange(m.micWaitNoted, true))
      app.rec->Note("PARTY",
                    fmt::format("🎤 the microphone opens when the countdown ends, in {} ms", wait));
    return true;
  }
  // The cap bounds the wait even if the line's end is never reported.
  if (const int64_t wait = m.lineCapAt - now;
      m.linePending && wait >= 1 && wait <= kLineWaitMaxMs) {
    armMic(wait);
    if (std::exchange(st.sayNoted, m.lineSeq) != m.lineSeq)
      app.rec->Note("PARTY", fmt::format("🎤 …and once this PC's own line has been said (at most {} "
                                         "ms more)",
                                         wait));
    return true;
  }
  return false;
}

void Karaoke::stageCheckState(const wire::KaraokeState& state) {
  const stage::Member::Off off = st.m.CheckState(app.now(), state);
  if (!off.off) return;
  app.rec->Note("PARTY", fmt::format("🎤 stage call #{} called off — the turn it announced is not "
                                     "the party's any more",
                                     off.seq));
  app.kar.stageEnd = 0;
  if (st.mic) std::exchange(st.mic, {})();
  // Tested directly instead of through stg(), which would build a voice just to cancel nothing.
  if (st.voice) st.voice->CancelLine();
  st.duck = false;
  karSyncDuckAt(false, false);
  app.emit(wire::Object{{"m", "kstageOff"}, {"sq", off.seq}});
}

void Karaoke::stageOnState(const wire::PlaybackState& s) {
  // The same state sent again leaves the rising sound running; a state with another number ends
  // it.
  if (st.m.riserSeq == stage::kNone || st.m.riserSeq == s.Seq) return;
  st.m.riserSeq = stage::kNone;
  if (st.voice) st.voice->StopRiser();
}

void Karaoke::stageLateLoad(int64_t seq) {
  const karSnapshot snap = app.karSnap();
  if (!snap.inParty || app.partyFacet().isSteppedOut()) return;
  // A late report about a paused or already replaced state is dropped.
  if (!snap.state.Playing || snap.state.Seq != seq) return;
  st.m.riserSeq = seq;
  stg().voice->RiserUntil(snap.state.AnchorMs);
}

void Karaoke::stageResend() {
  const stage::Member& m = st.m;
  const int64_t now = app.now();
  // A call whose end has passed is not sent again; one ending at 13000 is sent at 11000 with 2000
  // ms left.
  if (!m.has || m.endLocal < now) return;
  std::string me;
  app.settings->Read([&](const SettingsFields& f) { me = f.Id; });
  // An empty own id must not match the empty singer id of a nameless call.
  stageEmit(m.here, m.endLocal - now, false, !me.empty() && m.here.SingerId == me);
}

void Karaoke::stageWarm() {
  stageRun& s = stg();
  if (!s.voice->Failed()) s.voice->Warm();
}

void Karaoke::stageWelcome() {
  // Teardown comes first because it stops the voice that is then warmed.
  stageTeardown();
  stageWarm();
}

void Karaoke::stageTeardown() {
  seamHookSeen("stageTeardown");
  // Booking a call or starting the rising sound builds the voice, so without one there is nothing
  // to undo.
  if (!st.voice) return;
  st.gen++;
  if (st.mic) std::exchange(st.mic, {})();
  app.kar.stageEnd = 0;
  st.m.Reset();
  st.sayNoted = stage::kNone;
  bool stopping = false;
  {
    std::lock_guard lock(app.mu);
    stopping = app.stopped;
  }
  if (stopping) {
    st.voice->Shutdown();
    st.voice.reset();
  } else {
    // Outside an App stop the voice is silenced but kept for the next call.
    st.voice->StopAll();
  }
  const bool ducked = std::exchange(st.duck, false);
  app.emit(wire::Object{{"m", "kstageOff"}});
  if (ducked) karSyncDuckAt(false, false);
}

}  // namespace palimbrosa::app
