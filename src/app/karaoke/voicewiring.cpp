// Which pieces of the karaoke voice this PC runs after each change: the relay while it hosts a
// party with karaoke on, a listener while somebody else holds the mic, a sender while this PC
// does; and the owner's two voice choices for this PC (the page or its own output, and how loud
// the singer plays here). Everything here runs on the karaoke work queue.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/nativeout.h"
#include "app/party/party.h"
#include "app/timing/clock.h"
#include "voice/frame.h"

namespace palimbrosa::app {

std::string relayAddr(const std::string& hostIp) {
  if (hostIp.empty()) return "";
  const std::string port = std::to_string(voice::VoicePort);
  if (hostIp.find(':') != std::string::npos) return "[" + hostIp + "]:" + port;
  return hostIp + ":" + port;
}

bool Karaoke::voiceOutPage() {
  bool page = false;
  app.settings->Read([&](const SettingsFields& s) { page = s.VoiceOutPage; });
  return page;
}

void Karaoke::karSyncVoice(const karSnapshot& snap) {
  karRun& k = app.kar;
  const wire::KaraokeState& st = k.state;
  const bool here = st.On && snap.inParty;
  bool sings = here && !snap.myId.empty() && snap.myId == st.SingerId;
  if (sings && app.partyFacet().isSteppedOut()) {
    app.rec->Note("PARTY", "🔇 this PC stepped out: the mic it was given goes straight back");
    karDoneSinging(false);
    sings = false;
  }

  if (st.SingerId != k.hereSinger) {
    k.hereSinger = st.SingerId;
    if (k.hereLevel != 0) {
      k.hereLevel = 0;
      karApplyHere();
      app.rec->Note("PARTY", "🔉 a new singer: the voice on this PC is whole again");
    }
  }
  if (!here) forgetLeadAnswer();

  if (snap.role == 1 && here) {
    if (!vo.relay) {
      std::shared_ptr<voice::Relay> relay = voice::NewRelay(voiceRelayConfig(snap.host));
      if (base::Status started = relay->Start(); !started.ok()) {
        app.rec->Note("WARN", fmt::format("🎤 the voice relay could not open port {}: {}",
                                          voice::VoicePort, started.error()));
      } else {
        vo.relay = std::move(relay);
      }
    }
    // The host's own singer sends in-process; another singer's frames pass only from its line.
    if (vo.relay) {
      const std::string from = sings || st.SingerId.empty() || !snap.host
                                   ? std::string()
                                   : snap.host->VoicePeerOf(st.SingerId);
      vo.relay->SetSinger(st.SingerId, from);
    }
  } else if (vo.relay) {
    vo.relay->Stop();
    vo.relay.reset();
  }

  karKeepOut(snap);

  if (vo.listener && !vo.listener->IsRunning()) karStopListener(false);
  // While the own output opens, the listener waits for it rather than start on the page.
  const bool opening = k.outOpening && !k.outH;
  if (here && !sings && !st.SingerId.empty()) {
    if (!vo.listener && !opening)
      karMakeListener(snap, snap.role == 1 ? "" : relayAddr(snap.hostIp));
  } else if (vo.listener) {
    karStopListener(true);
  }
  if (vo.relay) vo.relay->SetLocalListener(sings ? nullptr : vo.listener);

  if (!here || !sings) {
    k.micFailed = false;
    if (k.spMicStop) k.spMicStop();
    k.spMicStop = nullptr;
    karStopSender();
  } else if (!k.sender.Load() && !k.micFailed) {
    karMakeSender(snap);
  }
  karSyncDuckAt(false, false);
}

void Karaoke::karMakeListener(const karSnapshot& snap, const std::string& addr) {
  if (snap.role != 1 && addr.empty()) {
    app.rec->Note("WARN", "🎤 no host address to hear the singer from");
    return;
  }
  const std::string localIp = snap.role == 2 && snap.client ? snap.client->LocalIp() : "";
  auto self = std::make_shared<std::weak_ptr<voice::Listener>>();
  voice::ListenerConfig c = voiceListenerConfig(addr, localIp, self);
  // The own output, when one is open, pulls the chunks on its audio thread by its own clock.
  const std::shared_ptr<nativeHolder> out = app.kar.outH;
  if (out) {
    c.Party = [o = out->out] { return o->PartyNow(); };
    c.OutRate = out->out->Format().Rate;
    c.OnChunk = [o = out->out](const voice::Chunk& ch) { o->OnChunk(ch); };
    c.PumpMs = -1;
    c.NoLookahead = true;
  }
  std::shared_ptr<voice::Listener> l = voice::NewListener(std::move(c));
  *self = l;
  const wire::KaraokeState& st = app.kar.state;
  const hereVoice h = voiceHereGain(app.kar.hereLevel, app.partyFacet().isSteppedOut(),
                                    st.On && st.Speech, kSpeechVoiceFactor);
  l->SetGain(h.gain);
  l->SetCounted(h.counted);
  l->SetPartyDelayAt(st.PartyDelay, st.PartyDelayAt);
  if (const int64_t lead = app.kar.outLatency.load(); !out && lead > 0) l->SetOutputLatencyMs(lead);
  if (base::Status started = l->Start(); !started.ok()) {
    app.rec->Note("WARN", "🎤 this PC's speaker for the singer could not start: " + started.error());
    return;
  }
  vo.listener = l;
  vo.listenerShared.Store(l);
  if (out) {
    app.kar.native.store(true);
    out->out->Attach(std::move(l));
  }
}

void Karaoke::karStopListener(bool tell) {
  if (vo.listener) vo.listener->Stop();
  vo.listener.reset();
  vo.listenerShared.Store(nullptr);
  if (app.kar.outH && app.kar.native.load()) app.kar.outH->out->Attach(nullptr);
  app.kar.native.store(false);
  app.kar.voiceHere = false;
  if (tell) app.emit(voiceStopMessage());
}

void Karaoke::karMakeSender(const karSnapshot& snap) {
  karRun& k = app.kar;
  // Each count-in arms a timer that runs this step again when it ends.
  if (stageMicHeld() || speechMicHeld()) return;
  if (snap.role == 1 && !vo.relay) {
    k.micFailed = true;
    app.rec->Note("WARN", fmt::format("🎤 the host's voice relay is not running (port {} refused) "
                                      "— the host cannot sing",
                                      voice::VoicePort));
    app.karToast("KAR_MIC_FAIL", "");
    return;
  }
  if (k.mt.on && !k.mt.live) micTestClose("this PC's microphone is the party's now", true);

  // The callbacks find their own sender through this holder, filled on the queue right after
  // it is made and read only there: a late report of a replaced sender changes nothing.
  auto self = std::make_shared<std::weak_ptr<voice::Sender>>();
  auto current = [this, self] {
    std::shared_ptr<voice::Sender> s = self->lock();
    return s && s == app.kar.sender.Load() ? s : nullptr;
  };
  voice::SenderConfig c;
  c.SingerID = snap.myId;
  c.RelayAddr = snap.role == 1 ? "" : relayAddr(snap.hostIp);
  c.LocalIP = snap.role == 2 && snap.client ? snap.client->LocalIp() : "";
  c.LocalRelay = snap.role == 1 ? vo.relay : nullptr;
  c.CaptureRate = 16000;
  c.Ceiling = k.ceiling;
  c.Party = [this] { return voiceNow(); };
  c.Mono = [this] { return app.now(); };
  c.OnLine = [this](const std::string& l) { noteRT("PARTY", l); };
  c.OnFailed = [this, current](const std::string& why) {
    app.karQ.post([this, current, why] {
      if (std::shared_ptr<voice::Sender> s = current()) karSenderFailed(s, why);
    });
  };
  c.OnCloser = [this, current](bool on) {
    app.karQ.post([this, current, on] {
      if (!current()) return;
      app.kar.closer = on;
      karEmit();
    });
  };
  c.OnFeedbackCut = [this, current](int) {
    app.karQ.post([this, current] {
      if (!current() || app.kar.feedbackSaid) return;
      app.kar.feedbackSaid = true;
      app.karToast("KAR_FEEDBACK_CUT", "");
    });
  };
  base::Result<std::shared_ptr<voice::Sender>> made = voice::NewSender(std::move(c));
  if (!made) {
    k.micFailed = true;
    app.rec->Note("WARN", "🎤 this PC's microphone could not reach the relay: " + made.error());
    app.karToast("KAR_MIC_FAIL", "");
    return;
  }
  std::shared_ptr<voice::Sender> s = std::move(*made);
  *self = s;

  int trim = 0;
  app.settings->Read([&](const SettingsFields& f) { trim = f.VoiceTrimDb; });
  if (trim != 0) {
    s->SetTrimDb(trim);
    app.rec->Note("PARTY",
                  fmt::format("🎤 my voice: {:+d} dB (this PC's own setting)", trimStep(trim)));
  }
  s->SetStartDb(partyStartCeilingDb());
  const int64_t loop = snap.role == 1 ? vo.relay->PartyDelayMs() : k.state.PartyDelay;
  if (loop > 0) s->SetLoopDelayMs(static_cast<int>(loop));
  k.closer = false;
  k.sender.Store(s);

  if (std::shared_ptr<Shell> window = app.sh()) window->SetMicAllowed(true);
  app.emit(voiceMicMessage(true));
  app.rec->Note(
      "PARTY",
      std::string("🎤 this PC is the microphone: its own music is muted while "
                  "it sings") +
          (snap.memberCount < 2 ? " (NOT muted: nobody else is here to be the speaker)" : ""));
  k.lead.lastRoute = -1;
  leadPollStart();
}

void Karaoke::karStopSender() {
  std::shared_ptr<voice::Sender> s = app.kar.sender.Exchange(nullptr);
  leadPollStop();
  if (!s) return;
  app.kar.ceiling->Learn(s->CeilingDb());
  s->Stop();
  app.kar.closer = false;
  app.emit(voiceMicMessage(false));
  karRestoreMicPermission();
}

// The teardown's stops say their names, so the order they run in can be seen.
void Karaoke::voiceSenderStop() {
  seamHookSeen("voiceSenderStop");
  karStopSender();
}
void Karaoke::voiceListenerStop() {
  seamHookSeen("voiceListenerStop");
  karStopListener(false);
}
void Karaoke::voiceRelayStop() {
  seamHookSeen("voiceRelayStop");
  if (!vo.relay) return;
  vo.relay->Stop();
  vo.relay.reset();
}

void Karaoke::setVoiceOutPage(bool page) {
  bool same = false;
  app.settings->Set([&](SettingsFields& s) {
    same = s.VoiceOutPage == page;
    s.VoiceOutPage = page;
  });
  karRun& k = app.kar;
  if (same) {
    // Only the own output chosen again after it failed, with none open, is news.
    if (page || (!k.outGaveUp && k.nativeFails == 0) || k.outH) {
      // The dock's button waits for a view to come back, even one that changed nothing.
      karEmit();
      return;
    }
    k.nativeFails = 0;
    k.outGaveUp = false;
    app.rec->Note("PARTY", "🔊 this PC's own output: trying it again, as its owner asked");
  } else {
    app.settings->Save();
    if (!page) {
      k.nativeFails = 0;
      k.outGaveUp = false;
    }
    app.rec->Note("PARTY", std::string("🔊 the singer's voice on this PC goes through ") +
                               (page ? "the player page" : "this PC's own output (direct)") +
                               " — set by its owner");
  }
  if (vo.listener) karStopListener(false);
  karSyncVoice(app.karSnap());
  karEmit();
}

void Karaoke::setVoiceHere(int level) {
  level = std::clamp(level, 0, 2);
  karRun& k = app.kar;
  if (level == k.hereLevel) {
    karEmit();  // the dock's button waits for a view
    return;
  }
  k.hereLevel = level;
  k.hereSinger = k.state.SingerId;
  karApplyHere();
  static const char* const kWords[] = {"whole", "half", "OFF (this PC plays the music only)"};
  app.rec->Note("PARTY", std::string("🔉 the singer's voice on this PC set to ") + kWords[level] +
                             " by its owner (the quiet zone round the singer)");
  karSyncDuckAt(false, false);
  karEmit();
}

void Karaoke::karApplyHere() {
  if (!vo.listener) return;
  const wire::KaraokeState& st = app.kar.state;
  const hereVoice h = voiceHereGain(app.kar.hereLevel, app.partyFacet().isSteppedOut(),
                                    st.On && st.Speech, kSpeechVoiceFactor);
  vo.listener->SetGain(h.gain);
  vo.listener->SetCounted(h.counted);
}

void Karaoke::karSyncDuckAt(bool now, bool force) {
  int role = 0;
  {
    std::lock_guard lock(app.mu);
    role = app.role;
  }
  syncLead(role);
  karRun& k = app.kar;
  int duck = 100;
  // The lead step has just looked at who else is audible.
  if (k.sender.Load() && k.lead.othersWere) {
    duck = singerMusicNow();
    if (duck == 0 && k.duck > 0) now = true;
  } else if (vo.listener && vo.listener->IsRunning() && k.voiceHere && k.hereLevel != 2) {
    duck = 70;
  }
  if (st.duck) duck = std::min(duck, 40);
  if (app.partyFacet().isSteppedOut()) duck = 0;
  if (duck == k.duck && !force) return;
  k.duck = duck;
  wire::Object m{{"m", "duck"}, {"pct", duck}};
  if (now) m["now"] = true;
  app.emit(std::move(m));
}

void Karaoke::karKeepOut(const karSnapshot& snap) {
  karRun& k = app.kar;
  const bool wanted = k.state.On && snap.inParty && !voiceOutPage() && nativeOutSupported();
  if (wanted && k.nativeFails <= 1 && !k.outGaveUp) {
    if (k.outH || k.outOpening) return;
    k.outOpening = true;
    const int64_t gen = ++k.outGen;
    onOutLane([this, gen] {
      // An older open that never became the output in use is stopped before this one opens.
      if (vo.laneLast && vo.laneLastGen != app.kar.outGen.load()) stopHeld(vo.laneLast);
      if (gen != app.kar.outGen.load()) return;  // stale before it began: nothing to open
      base::Result<std::shared_ptr<nativeHolder>> opened = karNativeStart();
      std::shared_ptr<nativeHolder> h = opened ? *opened : nullptr;
      const std::string err = opened ? "" : opened.error();
      if (h) {
        vo.laneLast = h;
        vo.laneLastGen = gen;
      }
      // A queue that takes no more jobs never takes this output either.
      if (!app.karQ.post([this, gen, h, err] { karNativeOpened(gen, h, err); }) && h) stopHeld(h);
    });
    return;
  }
  k.outGen++;  // an open still under way comes back stale
  k.outOpening = false;
  karCloseOut();
  if (!k.state.On || !snap.inParty) k.outGaveUp = false;
}

}  // namespace palimbrosa::app
