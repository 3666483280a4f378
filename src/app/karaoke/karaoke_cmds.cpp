// What the person does in the karaoke panel, turned into party actions: the master's commands,
// this PC's own ask to sing or to speak, the singer's word that the turn is over and a microphone
// that would not open. Hosting, each calls the host's own karaoke operations; as a member, each is
// a line to the host. The host's answer comes back as a new karaoke record. All of it runs on the
// karaoke work queue.
#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

bool speechAsked(const wire::Object& cmd) {
  auto it = cmd.find("speech");
  return it != cmd.end() && wire::toBool(it->second).value_or(false);
}

std::string speakerOf(const wire::Object& cmd) {
  auto it = cmd.find("spk");
  if (it == cmd.end()) return "";
  return wire::Text(wire::toString(it->second).value_or(""), 64);
}

// An ask to speak that the master may say yes to: no speech runs now.
bool mayLetSpeak(const wire::KaraokeState& st, const std::string& id) {
  const wire::KaraokeRequest* ask = askOf(st, id);
  return ask != nullptr && ask->Speech && (!st.On || !st.Speech);
}

}  // namespace

void Karaoke::karCommand(const wire::Object& cmd) {
  const karSnapshot snap = app.karSnap();
  const bool speech = speechAsked(cmd);
  const std::string speaker = speakerOf(cmd);
  // The master's yes to a waiting ask to speak, as the page words it.
  if (speech && !speaker.empty() && cmd.size() == 2 && mayLetSpeak(app.kar.state, speaker)) {
    karLetSpeak(speaker);
    return;
  }
  if (speech && !speechHostOk()) {
    app.rec->Note("PARTY",
                  "🎙 no speech asked: the party's host needs Palimbrosa 6.61.2 or later");
    app.karToast("KAR_SPEECH_HOST_OLD", "");
    return;
  }
  if (speech && !speaker.empty() && memberAway(speaker)) {
    app.rec->Note("PARTY", "🎙 no speech asked for " + speaker + ": it stepped out or rests");
    app.karToast("KAR_SPEECH_CANT", "");
    return;
  }
  karSend(cmd, snap);
}

bool Karaoke::karSend(const wire::Object& cmd, const karSnapshot& snap) {
  if (snap.role == 1 && snap.host) {
    const std::string why = snap.host->KaraokeCommandWhy(&cmd);
    if (why.empty()) return true;
    app.rec->Note("PARTY", "🎙 the speech was refused: " + why);
    app.karToast("KAR_SPEECH_CANT", "");
    return false;
  }
  if (snap.role == 2 && snap.client && snap.isDeck) {
    snap.client->SendKaraoke(cmd);
    return true;
  }
  app.karToast("KAR_MASTER_ONLY", "");
  return false;
}

void Karaoke::karApproveRequest(const std::string& id) {
  if (id.empty()) return;
  if (mayLetSpeak(app.kar.state, id)) {
    karLetSpeak(id);
    return;
  }
  karCommand(wire::Object{{"approve", id}});
}

void Karaoke::karLetSpeak(const std::string& id) {
  const karSnapshot snap = app.karSnap();
  if (!snap.inParty || !(snap.isDeck || snap.role == 1)) {
    app.karToast("KAR_MASTER_ONLY", "");
    return;
  }
  const std::string name = karAskerName(id);
  if (memberAway(id)) {
    app.rec->Note("PARTY",
                  "🎙 no speech for " + name +
                      " yet: it stepped out or rests — its speech can begin when it is back");
    app.karToast("KAR_SPEECH_AWAY", name);
    return;
  }
  if (karSend(wire::Object{{"speech", true}, {"spk", id}}, snap))
    app.rec->Note("PARTY", std::string("🎙 the master's yes to a speech — ") +
                               (snap.role == 1 ? "it begins" : "the host is asked to begin it") +
                               " with " + name + " speaking");
}

std::string Karaoke::karAskerName(const std::string& id) {
  if (const wire::KaraokeRequest* ask = askOf(app.kar.state, id); ask && !ask->Name.empty())
    return ask->Name;
  std::lock_guard lock(app.mu);
  for (const wire::Member& m : app.members)
    if (m.Id == id && !m.Name.empty()) return m.Name;
  return id;
}

bool Karaoke::memberAway(const std::string& id) {
  std::lock_guard lock(app.mu);
  for (const wire::Member& m : app.members)
    if (m.Id == id) return m.Out || m.Rest;
  return false;
}

void Karaoke::karRequestMic(bool speech) {
  const karSnapshot snap = app.karSnap();
  if (!snap.inParty) return;
  const wire::KaraokeState& st = app.kar.state;
  const bool inSpeech = st.On && st.Speech;
  if (speech || inSpeech) {
    if (const wire::KaraokeRequest* ask = askOf(st, snap.myId); ask && ask->Speech) {
      app.karToast("KAR_SPEECH_ASKED", "");
      return;
    }
    if (snap.role == 1 && snap.host) {
      if (!snap.host->SingRequestKind(snap.myId, snap.myName, true)) {
        app.karToast("KAR_DENIED", "");
        return;
      }
    } else if (snap.role == 2 && snap.client) {
      if (!st.SpeechReqs) {
        app.rec->Note(
            "PARTY",
            "🎙 the party's host files no ask to give a speech — this PC asks for the mic "
            "as that host knows it");
        karAskToSing(snap, st);
        return;
      }
      snap.client->SendSingRequestKind(true);
    } else {
      return;
    }
    app.rec->Note("PARTY",
                  inSpeech ? "🎙 this PC asks to speak" : "🎙 this PC asks to give a speech");
    return;
  }
  karAskToSing(snap, st);
}

void Karaoke::karAskToSing(const karSnapshot& snap, const wire::KaraokeState& st) {
  if (askOf(st, snap.myId) != nullptr) {
    app.karToast("KAR_ASKED", "");
    return;
  }
  if (snap.role == 1 && snap.host) {
    if (!snap.host->SingRequestKind(snap.myId, snap.myName, false)) app.karToast("KAR_DENIED", "");
  } else if (snap.role == 2 && snap.client) {
    snap.client->SendSingRequestKind(false);
  }
}

void Karaoke::karDoneSinging(bool handBack) {
  const wire::KaraokeState& st = app.kar.state;
  const karSnapshot snap = app.karSnap();
  if (!st.On || st.SingerId.empty() || st.SingerId != snap.myId) return;
  if (snap.role == 1 && snap.host) {
    snap.host->SingerDone(snap.myId, handBack);
  } else if (snap.role == 2 && snap.client) {
    snap.client->SendSingDone(handBack);
  }
}

void Karaoke::karMicFailed(const std::string& why) {
  app.rec->Note("WARN", "🎤 this PC's microphone did not open: " + why);
  app.karToast("KAR_MIC_FAIL", "");
  app.noteKey("MIC_WHY", {{"why", why}});
  // The sender goes with the turn handed back; the singer's output is read no more.
  leadPollStop();
  app.kar.micFailed = true;
  karRestoreMicPermission();
  karSyncDuckAt(false, false);
  karDoneSinging(false);
  karEmit();
}

void Karaoke::karRestoreMicPermission() {
  bool allowed = false;
  {
    std::lock_guard lock(app.mu);
    app.settings->Read([&](const SettingsFields& s) { allowed = s.MicEnabled; });
  }
  if (std::shared_ptr<Shell> window = app.sh()) window->SetMicAllowed(allowed);
}

}  // namespace palimbrosa::app
