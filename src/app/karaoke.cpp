// This PC's karaoke side: it takes each karaoke record the host sends (or, hosting, its own host
// reports), works out what changed for this PC (toasts, log lines, the voice, timing) and tells
// the page the whole karaoke view in one "karaoke" message. All of it runs on the karaoke work
// queue except OnKaraoke, which only copies and posts, and setVoiceTrim, on the page's pump.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/clock.h"

namespace palimbrosa::app {
namespace {

// The karaoke voice generation this PC speaks.
constexpr int32_t kOwnWire = 2;

// -12..+6 dB in steps of 3: a remainder of 1 rounds toward 0, of 2 away from it.
int trimStep(int db) {
  const int v = std::clamp(db, -12, 6);
  // The remainder takes the sign of v: -5 leaves -2, so toward is -3 and the result -6; -4 leaves
  // -1 and gives -3; 5 leaves 2 and gives 6.
  const int rest = v % 3;
  const int toward = v - rest;
  return std::abs(rest) == 2 ? toward + (v < 0 ? -3 : 3) : toward;
}

}  // namespace

// The result points into st.Requests, so it lasts only as long as that record stays unchanged. An
// empty id matches nothing, even a request whose own id is empty.
const wire::KaraokeRequest* askOf(const wire::KaraokeState& st, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const wire::KaraokeRequest& r : st.Requests)
    if (r.Id == id) return &r;
  return nullptr;
}

// Puts the run back to its starting values, on the work queue. It tells the page nothing;
// karTeardown does that.
void karRun::reset() {
  state = {};
  singing.store(false);
  micFailed = false;
  closer = false;
  feedbackSaid = false;
  voiceHere = false;
  duck = 100;
  hereLevel = 0;
  hereSinger.clear();
  durationMs = 0;
  lastSeq = -1;
  lastTrackKey.clear();
  versionCache.clear();
  versionLooking.clear();
  lyricsLookedFor.clear();
  lyrics.clear();
  lyricsKey.clear();
  // The timer is stopped before it is let go.
  if (settle) settle->Stop();
  settle.reset();
  // Counts on instead of returning to a start value, so the generation after a reset differs from
  // the one before it.
  gen++;
  startPhones = -1;
  startLaptops = -1;
  spMicAt = 0;
}

// The flag changes at once, ahead of the posted work, and the exchange tells whether this record
// switched karaoke on or off. The closure holds its own copy of the record, as st is only borrowed
// for the call.
void App::OnKaraoke(const wire::KaraokeState& st) {
  const bool wasOn = karModeOn.exchange(st.On);
  post([this, next = st] { karOnState(next); });
  if (wasOn != st.On) djAutoKickIn(150, "karaoke");
}

void App::karOnState(wire::KaraokeState next) {
  const karSnapshot snap = karSnap();
  // A record that crossed this PC's leaving belongs to no party here.
  if (!snap.inParty) return;
  // The new record is stored first and the old one kept locally, so that every step below can
  // compare the two. In this function now is the record and hides the clock's now().
  const wire::KaraokeState old = std::exchange(kar.state, std::move(next));
  const wire::KaraokeState& now = kar.state;
  // Readers elsewhere get a const record of their own; whoever holds the pointer keeps that record
  // alive after the next one is stored.
  karShared.store(std::make_shared<const wire::KaraokeState>(now.Copy()));
  kar.singing.store(now.On && !now.SingerId.empty());

  if (now.VersionId != old.VersionId && !now.VersionId.empty())
    rec->Note("PARTY",
              fmt::format("🎤 the karaoke version {} plays for {}", now.VersionId, now.VersionOf));
  if (now.PartyDelay != old.PartyDelay && snap.role != 1)
    rec->Note("PARTY", fmt::format("🎤 the party's voice delay is {} ms", now.PartyDelay));
  // Only the switch from off to on warns, so later records of the same karaoke do not repeat it.
  if (snap.role == 2 && now.Wire != kOwnWire && now.On && !old.On)
    rec->Note("WARN", fmt::format("🎤 the host speaks karaoke wire {}, this PC {} — it can neither "
                                  "sing nor hear a singer here",
                                  now.Wire, kOwnWire));

  karApply(snap, old, now);
  anchorKaraoke(&old, &now);
  stageCheckState(now);
  karEmit();
  netKaraokeMoved(&old, &now);
  if (now.On != old.On || now.SingerId != old.SingerId) syncRestBoost();
}

// Turns the difference between two records into toasts, notes and follow-up work. Each toast hangs
// on a change, so the same record sent again shows none.
void App::karApply(const karSnapshot& snap, const wire::KaraokeState& old,
                   const wire::KaraokeState& now) {
  const std::string& me = snap.myId;
  const bool speechFlip = now.Speech != old.Speech;
  // A change of Speech takes precedence: if On changes in the same record, the ON or OFF toast is
  // left out.
  if (!speechFlip && now.On != old.On) {
    rec->Note("PARTY", std::string("🎤 karaoke ") + (now.On ? "ON" : "OFF") + " for the party");
    karToast(now.On ? "KAR_ON" : "KAR_OFF", "");
  } else if (speechFlip) {
    speechSaid(now.Speech);
    karApplyHere();
  }

  if (now.SingerId != old.SingerId) {
    // Both flags belong to one singer's turn, so they are cleared on any change, also when the mic
    // becomes free.
    kar.closer = false;
    kar.feedbackSaid = false;
    if (!now.SingerId.empty()) {
      rec->Note("PARTY", "🎤 " + now.SingerName + " has the mic");
      if (now.SingerId == me) {
        karToast("KAR_YOU_SING", "");
      } else {
        karToast("KAR_HAS_MIC", now.SingerName);
      }
    } else {
      rec->Note("PARTY", "🎤 the mic is free");
    }
  }

  const bool deniedNow = !me.empty() && now.Denied.contains(me);
  if (deniedNow && !old.Denied.contains(me)) karToast("KAR_DENIED", "");

  const wire::KaraokeRequest* askedBefore = askOf(old, me);
  const wire::KaraokeRequest* askedNow = askOf(now, me);
  if (askedNow && !askedBefore && !speechFlip)
    karToast(askedNow->Speech ? "KAR_SPEECH_ASKED" : "KAR_ASKED", "");
  if (now.On && now.Speech && now.SpeakAt > 0 && now.SpeakAt != old.SpeakAt)
    speechCountNoted(me, now);
  // A request that vanished counts as declined only if nothing else explains it: this PC did not
  // get the mic, is not denied, and neither On nor Speech changed. Karaoke going off clears no
  // request with this toast.
  if (askedBefore && !askedNow && now.SingerId != me && now.On == old.On && !deniedNow &&
      !speechFlip)
    karToast("KAR_DECLINED", "");

  if (!now.VersionId.empty() && !now.VersionTitle.empty())
    titles.put(now.VersionId, now.VersionTitle);
  if (!now.On) karClearLyrics();
  karSyncVoice(snap);
  // Only the hosting PC looks ahead and fetches lyrics, and not during a speech; the fetch also
  // needs a known duration.
  if (snap.role == 1 && !now.Speech) {
    karLookAhead(kar.durationMs > 0, snap);
    if (kar.durationMs > 0) karMaybeFetchLyrics(snap);
    if (now.On && !old.On) karSettleIn(1000);
  }
}

// Builds the whole view anew from the current record and a fresh snapshot. The singer check asks
// for a non-empty id, since an empty one would equal the empty SingerId of a free mic.
void App::karEmit() {
  const karSnapshot snap = karSnap();
  const wire::KaraokeState& st = kar.state;
  const std::string& me = snap.myId;
  // The deck counts as master as well as the host, but neither does outside a party.
  const bool master = snap.inParty && (snap.isDeck || snap.role == 1);
  const wire::KaraokeRequest* asked = askOf(st, me);
  // No voice runs on this PC yet: no microphone, no listener, no voice heard here.
  wire::Object view{
      {"id", me},
      {"master", master},
      {"singer", st.On && !me.empty() && me == st.SingerId},
      {"asked", asked != nullptr},
      {"askedSp", asked != nullptr && asked->Speech},
      {"allowed", !st.Denied.contains(me)},
      {"hostOutdated", snap.inParty && snap.role == 2 && st.Wire != kOwnWire},
      {"alone", snap.memberCount < 2},
      {"micOn", false},
      {"micMuted", kar.duck == 0},
      {"closer", false},
      {"voiceHere", false},
      {"voiceLevel", kar.hereLevel},
      {"nativeOut", true},
      {"native", false},
      {"listening", false},
      {"looking", !st.Looking.empty() &&
                      (st.Looking == snap.state.VideoId || st.Looking == snap.state.KaraokeOf)},
      {"speechOk", master && speechHostOk()},
  };
  // Filled in here because the settings are readable only inside the closure given to Read.
  settings->Read([&](const SettingsFields& s) { view["voiceOutPage"] = s.VoiceOutPage; });
  speechCountFields(view);
  emit(wire::Object{{"m", "karaoke"}, {"state", st.ToJSON()}, {"me", std::move(view)}});
}

// Repeats the page's karaoke picture: the view, then the lyrics if any are held, then the duck
// level, which is sent even at 100.
void App::karResend() {
  if (!karSnap().inParty) return;
  karEmit();
  if (!kar.lyricsKey.empty()) karOnLyrics(kar.lyricsKey, kar.lyrics);
  emit(wire::Object{{"m", "duck"}, {"pct", kar.duck}});
  stageResend();
}

void App::karTeardown() {
  anchorKarTeardown();
  stageTeardown();
  if (kar.spMicStop) kar.spMicStop();
  // Emptied after the call, so a second teardown does not stop the same thing twice.
  kar.spMicStop = nullptr;
  singerLeadTeardown();
  micCheckClose("karaoke ended here");
  play.versionRanked.clear();
  play.versionTitles.clear();
  voiceSenderStop();
  voiceListenerStop();
  nativeOutTeardown();
  voiceRelayStop();
  if (kar.settle) kar.settle->Stop();
  kar.settle.reset();
  // Must be read before reset, which puts duck back to 100; read afterwards, the check below would
  // never send the message that lifts the page's duck.
  const int duckWas = kar.duck;
  kar.reset();
  // From here until the next record a reader finds a null pointer and must allow for it.
  karShared.store(nullptr);
  karModeOn.store(false);
  if (duckWas != 100) emit(wire::Object{{"m", "duck"}, {"pct", 100}});
}

void App::setVoiceTrim(int db) {
  const int trim = trimStep(db);
  bool changed = false;
  // An unchanged value is neither saved nor noted as a human's action.
  settings->Read([&](const SettingsFields& s) { changed = s.VoiceTrimDb != trim; });
  if (changed) {
    settings->Update([&](SettingsFields& s) { s.VoiceTrimDb = trim; });
    rec->Note("HUMAN", fmt::format("🎤 my voice: {:+d} dB", trim));
  }
  // Sent even when nothing changed, so the page learns the rounded value: a 5 it sent comes back
  // as 6.
  emit(wire::Object{{"m", "voiceTrim"}, {"db", trim}});
}

// ---- the steps of features still to come, noted where they would run ----

void App::karSyncVoice(const karSnapshot&) {
  seamHookSeen("karSyncVoice");
}
void App::karSyncDuckAt(bool, bool) {
  seamHookSeen("karSyncDuckAt");
}
void App::karApplyHere() {
  seamHookSeen("karApplyHere");
}
void App::stageCheckState(const wire::KaraokeState&) {
  seamHookSeen("stageCheckState");
}
void App::stageResend() {
  seamHookSeen("stageResend");
}
void App::djAutoKickIn(int64_t, const std::string&) {
  seamHookSeen("djAutoKickIn");
}
void App::stageTeardown() {
  seamHookSeen("stageTeardown");
}
void App::singerLeadTeardown() {
  seamHookSeen("singerLeadTeardown");
}
void App::micCheckClose(const std::string&) {
  seamHookSeen("micCheckClose");
}
void App::voiceSenderStop() {
  seamHookSeen("voiceSenderStop");
}
void App::voiceListenerStop() {
  seamHookSeen("voiceListenerStop");
}
void App::nativeOutTeardown() {
  seamHookSeen("nativeOutTeardown");
}
void App::voiceRelayStop() {
  seamHookSeen("voiceRelayStop");
}

}  // namespace palimbrosa::app
