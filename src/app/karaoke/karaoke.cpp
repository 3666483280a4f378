// This PC's karaoke side: it takes each karaoke record the host sends (or, hosting, its own host
// reports), works out what changed for this PC (toasts, log lines, the voice, timing) and tells
// the page the whole karaoke view in one "karaoke" message. All of it runs on the karaoke work
// queue except OnKaraoke, which only copies and posts, and setVoiceTrim, on the page's pump. The
// App's listener and page-message methods that are karaoke's are handed on here in one line each.
#include "app/karaoke/karaoke.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/karaoke/voicecalls.h"
#include "app/dj/dj.h"
#include "app/party/party.h"
#include "app/timing/clock.h"

namespace palimbrosa::app {
namespace {

// The karaoke voice generation this PC speaks.
constexpr int32_t kOwnWire = 2;

}  // namespace

int trimStep(int db) {
  const int v = std::clamp(db, -12, 6);
  const int rest = v % 3;
  const int toward = v - rest;
  return std::abs(rest) == 2 ? toward + (v < 0 ? -3 : 3) : toward;
}

Karaoke::Karaoke(App& app) : app(app) {}

void AppCalls::OnKaraoke(const wire::KaraokeState& state) {
  self().karaoke().OnKaraoke(state);
}
void AppCalls::OnBackToSong(const std::string& videoId, int64_t posMs, bool playing) {
  self().karaoke().OnBackToSong(videoId, posMs, playing);
}
void AppCalls::setVoiceTrim(int db) {
  self().karaoke().setVoiceTrim(db);
}
void AppCalls::karCommand(const wire::Object& cmd) {
  self().karaoke().karCommand(cmd);
}
void AppCalls::karApproveRequest(const std::string& id) {
  self().karaoke().karApproveRequest(id);
}
void AppCalls::karRequestMic(bool speech) {
  self().karaoke().karRequestMic(speech);
}
void AppCalls::karDoneSinging(bool handBack) {
  self().karaoke().karDoneSinging(handBack);
}
void AppCalls::karMicFailed(const std::string& why) {
  self().karaoke().karMicFailed(why);
}
void AppCalls::karVoiceIn(const wire::Object& m) {
  self().karaoke().karVoiceIn(m);
}
void AppCalls::setVoiceHere(int v) {
  self().karaoke().setVoiceHere(v);
}
void AppCalls::setVoiceOutPage(bool page) {
  self().karaoke().setVoiceOutPage(page);
}

const wire::KaraokeRequest* askOf(const wire::KaraokeState& st, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const wire::KaraokeRequest& r : st.Requests)
    if (r.Id == id) return &r;
  return nullptr;
}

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
  if (settle) settle->Stop();
  settle.reset();
  gen++;
  startPhones = -1;
  startLaptops = -1;
  spMicAt = 0;
}

void Karaoke::OnKaraoke(const wire::KaraokeState& st) {
  const bool wasOn = karModeOn.exchange(st.On);
  app.post([this, next = st] { karOnState(next); });
  if (wasOn != st.On) app.djFacet().djAutoKickIn(150, "karaoke");
}

void Karaoke::karOnState(wire::KaraokeState next) {
  const karSnapshot snap = app.karSnap();
  // A record that crossed this PC's leaving belongs to no party here.
  if (!snap.inParty) return;
  const wire::KaraokeState old = std::exchange(app.kar.state, std::move(next));
  const wire::KaraokeState& now = app.kar.state;
  app.karShared.store(std::make_shared<const wire::KaraokeState>(now.Copy()));
  app.kar.singing.store(now.On && !now.SingerId.empty());

  if (now.VersionId != old.VersionId && !now.VersionId.empty())
    app.rec->Note("PARTY", fmt::format("🎤 the karaoke version {} plays for {}", now.VersionId,
                                       now.VersionOf));
  if (now.PartyDelay != old.PartyDelay && snap.role != 1)
    app.rec->Note("PARTY", fmt::format("🎤 the party's voice delay is {} ms", now.PartyDelay));
  if (snap.role == 2 && now.Wire != kOwnWire && now.On && !old.On)
    app.rec->Note("WARN",
                  fmt::format("🎤 the host speaks karaoke wire {}, this PC {} — it can neither "
                              "sing nor hear a singer here",
                              now.Wire, kOwnWire));

  karApply(snap, old, now);
  anchorKaraoke(&old, &now);
  stageCheckState(now);
  karEmit();
  app.partyFacet().netKaraokeMoved(&old, &now);
  if (now.On != old.On || now.SingerId != old.SingerId) app.partyFacet().syncRestBoost();
}

void Karaoke::karApply(const karSnapshot& snap, const wire::KaraokeState& old,
                       const wire::KaraokeState& now) {
  const std::string& me = snap.myId;
  const bool speechFlip = now.Speech != old.Speech;
  if (!speechFlip && now.On != old.On) {
    app.rec->Note("PARTY", std::string("🎤 karaoke ") + (now.On ? "ON" : "OFF") + " for the party");
    app.karToast(now.On ? "KAR_ON" : "KAR_OFF", "");
  } else if (speechFlip) {
    speechSaid(now.Speech);
    karApplyHere();
  }

  if (now.SingerId != old.SingerId) {
    app.kar.closer = false;
    app.kar.feedbackSaid = false;
    app.kar.ceiling->SingerChanged();
    if (!now.SingerId.empty()) {
      app.rec->Note("PARTY", "🎤 " + now.SingerName + " has the mic");
      if (now.SingerId == me) {
        app.karToast("KAR_YOU_SING", "");
      } else {
        app.karToast("KAR_HAS_MIC", now.SingerName);
      }
    } else {
      app.rec->Note("PARTY", "🎤 the mic is free");
    }
  }

  const bool deniedNow = !me.empty() && now.Denied.contains(me);
  if (deniedNow && !old.Denied.contains(me)) app.karToast("KAR_DENIED", "");

  const wire::KaraokeRequest* askedBefore = askOf(old, me);
  const wire::KaraokeRequest* askedNow = askOf(now, me);
  if (askedNow && !askedBefore && !speechFlip)
    app.karToast(askedNow->Speech ? "KAR_SPEECH_ASKED" : "KAR_ASKED", "");
  if (now.On && now.Speech && now.SpeakAt > 0 && now.SpeakAt != old.SpeakAt)
    speechCountNoted(me, now);
  if (askedBefore && !askedNow && now.SingerId != me && now.On == old.On && !deniedNow &&
      !speechFlip)
    app.karToast("KAR_DECLINED", "");

  // Every device plays the voice at the party's delay, from the first singer on through every
  // raise and lowering: a listener on a delay of its own sounds ahead of the room, and a guard on
  // a stale loop looks for a howl at the wrong moment.
  if (vo.listener) vo.listener->SetPartyDelayAt(now.PartyDelay, now.PartyDelayAt);
  if (!now.VersionId.empty() && !now.VersionTitle.empty())
    app.titles.put(now.VersionId, now.VersionTitle);
  if (std::shared_ptr<voice::Sender> s = app.kar.sender.Load(); s && now.PartyDelay > 0)
    s->SetLoopDelayMs(static_cast<int>(now.PartyDelay));
  if (!now.On) karClearLyrics();
  karSyncVoice(snap);
  if (snap.role == 1 && !now.Speech) {
    // The length known here is that of the track this side last took in. A newer one already in
    // the snapshot is still on its way here, and brings its own look-ups when it arrives.
    const bool lengthKnown =
        app.kar.durationMs > 0 && trackKey(snap.state) == app.kar.lastTrackKey;
    karLookAhead(lengthKnown, snap);
    if (lengthKnown) karMaybeFetchLyrics(snap);
    if (now.On && !old.On) karSettleIn(1000);
  }
}

void Karaoke::karEmit() {
  const karSnapshot snap = app.karSnap();
  const wire::KaraokeState& st = app.kar.state;
  const std::string& me = snap.myId;
  const bool master = snap.inParty && (snap.isDeck || snap.role == 1);
  const wire::KaraokeRequest* asked = askOf(st, me);
  wire::Object view{
      {"id", me},
      {"master", master},
      {"singer", st.On && !me.empty() && me == st.SingerId},
      {"asked", asked != nullptr},
      {"askedSp", asked != nullptr && asked->Speech},
      {"allowed", !st.Denied.contains(me)},
      {"hostOutdated", snap.inParty && snap.role == 2 && st.Wire != kOwnWire},
      {"alone", snap.memberCount < 2},
      {"micOn", app.kar.sender.Load() != nullptr},
      {"micMuted", app.kar.duck == 0},
      {"closer", app.kar.closer},
      {"voiceHere", app.kar.voiceHere},
      {"voiceLevel", app.kar.hereLevel},
      {"nativeOut", true},
      {"native", app.kar.native.load()},
      {"listening", vo.listener != nullptr},
      {"looking", !st.Looking.empty() &&
                      (st.Looking == snap.state.VideoId || st.Looking == snap.state.KaraokeOf)},
      {"speechOk", master && speechHostOk()},
  };
  app.settings->Read([&](const SettingsFields& s) { view["voiceOutPage"] = s.VoiceOutPage; });
  speechCountFields(view);
  leadEmitFields(view, snap);
  app.emit(wire::Object{{"m", "karaoke"}, {"state", st.ToJSON()}, {"me", std::move(view)}});
}

void Karaoke::karResend() {
  if (!app.karSnap().inParty) return;
  micTestClose("the page was reloaded", false);
  karEmit();
  if (!app.kar.lyricsKey.empty()) karOnLyrics(app.kar.lyricsKey, app.kar.lyrics);
  // A new page knows neither that this PC sings nor how early its song plays: without these its
  // microphone stays shut for the rest of the turn and the early music is lost.
  if (app.kar.sender.Load()) app.emit(voiceMicMessage(true));
  if (app.kar.lead.applied != 0)
    app.emit(wire::Object{{"m", "voiceLead"}, {"ms", app.kar.lead.applied}});
  app.emit(wire::Object{{"m", "duck"}, {"pct", app.kar.duck}});
  stageResend();
}

void Karaoke::karSteppedMoved() {
  karApplyHere();
  karSyncDuckAt(false, false);
  karEmit();
}

void Karaoke::karTeardown() {
  anchorKarTeardown();
  stageTeardown();
  if (app.kar.spMicStop) app.kar.spMicStop();
  app.kar.spMicStop = nullptr;
  singerLeadTeardown();
  micCheckClose("karaoke ended here");
  app.play.versionRanked.clear();
  app.play.versionTitles.clear();
  voiceSenderStop();
  voiceListenerStop();
  nativeOutTeardown();
  voiceRelayStop();
  if (app.kar.settle) app.kar.settle->Stop();
  app.kar.settle.reset();
  const int duckWas = app.kar.duck;
  app.kar.reset();
  app.karShared.store(nullptr);
  karModeOn.store(false);
  if (duckWas != 100) app.emit(wire::Object{{"m", "duck"}, {"pct", 100}});
}

void Karaoke::setVoiceTrim(int db) {
  const int trim = trimStep(db);
  bool changed = false;
  app.settings->Read([&](const SettingsFields& s) { changed = s.VoiceTrimDb != trim; });
  if (changed) {
    app.settings->Update([&](SettingsFields& s) { s.VoiceTrimDb = trim; });
    app.rec->Note("HUMAN", fmt::format("🎤 my voice: {:+d} dB", trim));
  }
  app.emit(wire::Object{{"m", "voiceTrim"}, {"db", trim}});
}

// The teardown's steps of the singer's side say their names, so the order they run in can be
// seen.
void Karaoke::singerLeadTeardown() {
  seamHookSeen("singerLeadTeardown");
  leadTeardown();
}
void Karaoke::micCheckClose(const std::string& why) {
  seamHookSeen("micCheckClose");
  micTestClose(why, true);
}

}  // namespace palimbrosa::app
