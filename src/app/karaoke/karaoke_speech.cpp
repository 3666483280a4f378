// Speech mode as this PC sees it: whether the party's host runs speeches at all, the start and
// end of a speech told to the person, the speaker's count-in on this PC's party clock, and the
// speaker's microphone held shut until that count-in ends. All on the karaoke work queue, except
// speechHostOk, which any task not holding mu may ask.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/timing/timing.h"
#include "party/appversion.h"

namespace palimbrosa::app {
namespace {

constexpr const char* kSpeechFrom = "6.61.2";
// A count-in further away than this is no count-in: the clock is off.
constexpr int64_t kCountInMaxMs = 5000;

}  // namespace

bool Karaoke::speechHostOk() {
  std::lock_guard lock(app.mu);
  if (app.role == 1) return app.host != nullptr;
  if (app.role != 2) return false;
  for (const wire::Member& m : app.members)
    if (m.IsHost) return party::AvAtLeast(m.AppVer, kSpeechFrom);
  return false;
}

void Karaoke::speechSaid(bool on) {
  if (on) {
    app.rec->Note(
        "PARTY",
        "🎙 speech mode ON for the party — the music paused, the phones are the speaker's "
        "speakers");
    app.karToast("KAR_SPEECH_ON", "");
  } else {
    app.rec->Note("PARTY", "🎙 speech mode OFF");
    app.karToast("KAR_SPEECH_OFF", "");
  }
  app.emit(wire::Object{{"m", "speech"}, {"on", on}});
}

int64_t Karaoke::speechCountLeft() {
  const wire::KaraokeState& st = app.kar.state;
  if (!st.On || !st.Speech || st.SingerId.empty() || st.SpeakAt <= 0 || !app.clockReady()) return 0;
  const int64_t left = st.SpeakAt - app.timing().hostNowMs();
  return left >= 1 && left <= kCountInMaxMs ? left : 0;
}

void Karaoke::speechCountFields(wire::Object& me) {
  const int64_t left = speechCountLeft();
  me["spIn"] = left;
  me["spSq"] = left >= 1 ? app.kar.state.SpeakAt : int64_t{0};
}

void Karaoke::speechCountNoted(const std::string& myId, const wire::KaraokeState& st) {
  if (!app.clockReady()) {
    app.rec->Note(
        "PARTY",
        "🎙 a speech's countdown, and no party clock on this PC yet — the microphone opens "
        "at once");
    return;
  }
  const int64_t left = st.SpeakAt - app.timing().hostNowMs();
  if (left > kCountInMaxMs) {
    app.rec->Note("WARN",
                  fmt::format("🎙 a speech's countdown ending {} ms from now — not a countdown "
                              "(the clock?); the microphone opens at once",
                              left));
  } else if (left <= 0) {
    app.rec->Note("PARTY", fmt::format("🎙 a speech's countdown already over ({} ms ago) — the "
                                       "microphone opens at once",
                                       -left));
  } else if (myId != st.SingerId) {
    app.rec->Note("PARTY", fmt::format("🎙 the speech's countdown: {} ms", left));
  }
}

bool Karaoke::speechMicHeld() {
  karRun& k = app.kar;
  const int64_t left = speechCountLeft();
  if (left == 0) {
    if (k.spMicStop) std::exchange(k.spMicStop, nullptr)();
    return false;
  }
  const int64_t at = k.state.SpeakAt;
  if (at == k.spMicAt && k.spMicStop) return true;
  if (k.spMicStop) std::exchange(k.spMicStop, nullptr)();
  // A re-arming for the same count-in (a timer that ran a little early on the party clock) is
  // not news.
  const bool fresh = at != k.spMicAt;
  k.spMicAt = at;
  k.spMicStop = stageAfter(left, [this, at] {
    karRun& kr = app.kar;
    if (kr.spMicAt != at) return;
    kr.spMicStop = nullptr;
    const karSnapshot snap = app.karSnap();
    if (!snap.inParty) return;
    karSyncVoice(snap);
    karEmit();
  });
  if (fresh)
    app.rec->Note("PARTY",
                  fmt::format("🎙 this PC speaks: its microphone opens at the count-in's "
                              "end, in {} ms",
                              left));
  return true;
}

}  // namespace palimbrosa::app
