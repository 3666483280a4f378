// Reactions and the stage applause, on the karaoke work queue: a tap shows here at once and goes
// to the host (at most 3 in 300 ms), the room's batches come back without this PC's own taps
// counted twice, and a karaoke song's end applauds the singer once.
#include "app/react.h"

#include <algorithm>

#include "app/app.h"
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

void App::react(int e) {
  const karSnapshot snap = karSnap();
  if (!snap.inParty || e < 0 || e >= wire::kReactKinds) return;
  std::string myName = snap.myName;
  // Before the member list names this PC, its settings name does.
  if (myName.empty()) settings->Read([&](const SettingsFields& f) { myName = f.Name; });
  const int64_t t = now();
  if (t - play.myReactAt > kPendingMs) play.myPending.fill(0);
  play.myReactAt = t;
  std::array<int64_t, wire::kReactKinds> one{};
  one[e] = 1;
  emit({{"m", "react"}, {"c", fiveCounts(one)}, {"by", myName}, {"mine", true}});
  if (t - play.myWinAt >= kWindowMs) {
    play.myWinAt = t;
    play.myWinCount = 0;
  }
  // Shown here only: the room hears at most three taps per window.
  if (play.myWinCount >= kPerWindow) return;
  play.myWinCount++;
  play.myPending[e]++;
  if (snap.role == 1 && snap.host) {
    snap.host->React(snap.myId, myName, e);
  } else if (snap.role == 2 && snap.client) {
    snap.client->send({{"type", "cmd_react"}, {"e", e}});
  }
}

void App::OnReact(const wire::ReactCounts& counts, const std::string& by) {
  post([this, counts, by] { onReact(counts, by); });
}

void App::onReact(const wire::ReactCounts& counts, const std::string& by) {
  if (!karSnap().inParty) return;
  const int64_t t = now();
  if (t - play.myReactAt > kPendingMs) play.myPending.fill(0);
  std::array<int64_t, wire::kReactKinds> shown{};
  int64_t total = 0;
  for (int i = 0; i < wire::kReactKinds; i++) {
    const int64_t b = std::max<int64_t>(0, counts[i]);
    play.reactsThisSong += static_cast<int>(b);
    const int64_t mine = std::min<int64_t>(b, play.myPending[i]);
    play.myPending[i] -= static_cast<int>(mine);
    shown[i] = b - mine;
    total += b;
  }
  if (total == 0) return;
  // A batch of this PC's own taps only still reaches the page: its count shows the room's total.
  emit({{"m", "react"}, {"c", fiveCounts(shown)}, {"by", by}, {"mine", false}, {"all", total}});
}

void App::useVoiceSender(std::shared_ptr<stageVoiceCounters> sender) {
  karVoice.Store(std::move(sender));
}

void App::stageOnNewTrack() {
  play.reactsThisSong = 0;
  std::shared_ptr<stageVoiceCounters> sender = karVoice.Load();
  play.stageMic = sender;
  play.stageVoice0 = sender ? sender->VoiceFrames() : 0;
  play.stageProofs0 = sender ? sender->FeedbackProofs() : 0;
}

void App::stageOnSongEnded() {
  const karSnapshot snap = karSnap();
  std::shared_ptr<const wire::KaraokeState> kar = karShared.load();
  if (!snap.inParty || !kar || !kar->On || kar->SingerId.empty()) return;
  const int64_t seq = snap.state.HasMedia() ? snap.state.Seq : -1;
  if (seq == play.applaudedSeq) return;
  play.applaudedSeq = seq;
  const std::string name = !kar->SingerName.empty() ? kar->SingerName : memberName(kar->SingerId);
  const bool me = kar->SingerId == snap.myId;
  emit({{"m", "applause"}, {"name", wire::Text(name, 24)}, {"me", me}});
  std::shared_ptr<stageVoiceCounters> sender = karVoice.Load();
  if (!me || !sender) return;
  // A sender that replaced the one of the song's start counts from its own start.
  const bool same = play.stageMic.get() == static_cast<const void*>(sender.get());
  const int64_t frames0 = same ? play.stageVoice0 : 0;
  const int64_t proofs0 = same ? play.stageProofs0 : 0;
  const int64_t sungMs = std::max<int64_t>(0, sender->VoiceFrames() - frames0) * kVoiceFrameMs;
  const int64_t whistles = std::max<int64_t>(0, sender->FeedbackProofs() - proofs0);
  rec->Note("PARTY", "🎤 stage: sang " + std::to_string(sungMs / 1000) + " s, " +
                         std::to_string(play.reactsThisSong) + " reaction(s) from the room, " +
                         std::to_string(whistles) + " whistle(s) caught");
  if (sungMs >= kStageReportMs)
    emit({{"m", "stageReport"},
          {"sec", sungMs / 1000},
          {"reacts", play.reactsThisSong},
          {"whistles", whistles}});
}

}  // namespace palimbrosa::app
