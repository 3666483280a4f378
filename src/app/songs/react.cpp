// Reactions and the stage applause, on the karaoke work queue: a tap shows here at once and goes
// to the host (at most 3 in 300 ms), the room's batches come back without this PC's own taps
// counted twice, and a karaoke song's end applauds the singer once.
#include "app/songs/react.h"

#include <algorithm>

#include "app/app.h"
#include "app/songs/songs.h"
#include "wire/guard.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kPendingMs = 1500;  // a tap not echoed by then was echoed or lost
constexpr int64_t kWindowMs = 300;
constexpr int kPerWindow = 3;

wire::List fiveCounts(const std::array<int64_t, wire::kReactKinds>& c) {
  return wire::List(c.begin(), c.end());
}

}  // namespace

void Songs::react(int e) {
  const karSnapshot snap = app.karSnap();
  if (!snap.inParty || e < 0 || e >= wire::kReactKinds) return;
  std::string myName = snap.myName;
  // Before the member list names this PC, its settings name does.
  if (myName.empty()) app.settings->Read([&](const SettingsFields& f) { myName = f.Name; });
  const int64_t t = app.now();
  if (t - app.play.myReactAt > kPendingMs) app.play.myPending.fill(0);
  app.play.myReactAt = t;
  std::array<int64_t, wire::kReactKinds> one{};
  one[e] = 1;
  app.emit({{"m", "react"}, {"c", fiveCounts(one)}, {"by", myName}, {"mine", true}});
  if (t - app.play.myWinAt >= kWindowMs) {
    app.play.myWinAt = t;
    app.play.myWinCount = 0;
  }
  // Shown here only: the room hears at most three taps per window.
  if (app.play.myWinCount >= kPerWindow) return;
  app.play.myWinCount++;
  app.play.myPending[e]++;
  if (snap.role == 1 && snap.host) {
    snap.host->React(snap.myId, myName, e);
  } else if (snap.role == 2 && snap.client) {
    snap.client->send({{"type", "cmd_react"}, {"e", e}});
  }
}

void Songs::OnReact(const wire::ReactCounts& counts, const std::string& by) {
  app.post([this, counts, by] { onReact(counts, by); });
}

void Songs::onReact(const wire::ReactCounts& counts, const std::string& by) {
  if (!app.karSnap().inParty) return;
  const int64_t t = app.now();
  if (t - app.play.myReactAt > kPendingMs) app.play.myPending.fill(0);
  std::array<int64_t, wire::kReactKinds> shown{};
  int64_t total = 0;
  for (int i = 0; i < wire::kReactKinds; i++) {
    const int64_t b = std::max<int64_t>(0, counts[i]);
    app.play.reactsThisSong += static_cast<int>(b);
    const int64_t mine = std::min<int64_t>(b, app.play.myPending[i]);
    app.play.myPending[i] -= static_cast<int>(mine);
    shown[i] = b - mine;
    total += b;
  }
  if (total == 0) return;
  // A batch of this PC's own taps only still reaches the page: its count shows the room's total.
  app.emit({{"m", "react"}, {"c", fiveCounts(shown)}, {"by", by}, {"mine", false}, {"all", total}});
}

void Songs::useVoiceSender(std::shared_ptr<stageVoiceCounters> sender) {
  app.karVoice.Store(std::move(sender));
}

void Songs::stageOnNewTrack() {
  app.play.reactsThisSong = 0;
  std::shared_ptr<stageVoiceCounters> sender = app.karVoice.Load();
  app.play.stageMic = sender;
  app.play.stageVoice0 = sender ? sender->VoiceFrames() : 0;
  app.play.stageProofs0 = sender ? sender->FeedbackProofs() : 0;
}

void Songs::stageOnSongEnded() {
  const karSnapshot snap = app.karSnap();
  std::shared_ptr<const wire::KaraokeState> kar = app.karShared.load();
  if (!snap.inParty || !kar || !kar->On || kar->SingerId.empty()) return;
  const int64_t seq = snap.state.HasMedia() ? snap.state.Seq : -1;
  if (seq == app.play.applaudedSeq) return;
  app.play.applaudedSeq = seq;
  const std::string name =
      !kar->SingerName.empty() ? kar->SingerName : app.memberName(kar->SingerId);
  const bool me = kar->SingerId == snap.myId;
  app.emit({{"m", "applause"}, {"name", wire::Text(name, 24)}, {"me", me}});
  std::shared_ptr<stageVoiceCounters> sender = app.karVoice.Load();
  if (!me || !sender) return;
  // A sender that replaced the one of the song's start counts from its own start.
  const bool same = app.play.stageMic.get() == static_cast<const void*>(sender.get());
  const int64_t frames0 = same ? app.play.stageVoice0 : 0;
  const int64_t proofs0 = same ? app.play.stageProofs0 : 0;
  const int64_t sungMs = std::max<int64_t>(0, sender->VoiceFrames() - frames0) * kVoiceFrameMs;
  const int64_t whistles = std::max<int64_t>(0, sender->FeedbackProofs() - proofs0);
  app.rec->Note("PARTY", "🎤 stage: sang " + std::to_string(sungMs / 1000) + " s, " +
                             std::to_string(app.play.reactsThisSong) +
                             " reaction(s) from the room, " + std::to_string(whistles) +
                             " whistle(s) caught");
  if (sungMs >= kStageReportMs)
    app.emit({{"m", "stageReport"},
              {"sec", sungMs / 1000},
              {"reacts", app.play.reactsThisSong},
              {"whistles", whistles}});
}

}  // namespace palimbrosa::app
