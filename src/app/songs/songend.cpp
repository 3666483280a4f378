#include "app/songs/songend.h"

#include <fmt/format.h>

#include <cstdlib>

#include "app/app.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "engine/songstart.h"

namespace palimbrosa::app {

namespace {
// Players and the schedule may disagree by this much about a song's length and its end.
constexpr int64_t kLengthSlackMs = 3000;
constexpr int64_t kEndSlackMs = 2000;
// A report this much early or less is looked at again when the schedule should reach it. A
// phone's player that buffered ahead, or a schedule held back by a slow start, is easily 45 s
// early near a song's end; 60 s still turns away a report from the middle of the song.
constexpr int64_t kLookAgainWithinMs = 60000;
// The second look comes a little after the schedule's end mark, so that it passes.
constexpr int64_t kLookAgainLeadMs = 1800;
}  // namespace

memberEndVerdict judgeMemberEnd(const std::string& name, int64_t knownMs, int64_t lenMs,
                                int64_t posMs) {
  memberEndVerdict v;
  if (knownMs > 0 && std::llabs(knownMs - lenMs) > kLengthSlackMs) {
    v.line = fmt::format(
        "⏭ {}'s player says the song is {} s long; this PC knows it as {} s — not taken", name,
        lenMs / 1000, knownMs / 1000);
    return v;
  }
  if (posMs < lenMs - kEndSlackMs) {
    const int64_t gap = lenMs - posMs - kEndSlackMs;
    const bool again = gap <= kLookAgainWithinMs;
    v.line = fmt::format(
        "⏭ {}'s player says the song ended ({} s long), but the schedule is only {} s in — {}",
        name, lenMs / 1000, posMs / 1000,
        again ? fmt::format("looked at again in {} s", gap / 1000 + 1) : std::string("not taken"));
    if (again) v.lookAgainMs = lenMs - posMs - kLookAgainLeadMs;
    return v;
  }
  v.take = true;
  return v;
}

std::string memberEndTakenLine(const std::string& name, int64_t lenMs) {
  return fmt::format(
      "⏭ {}'s player reached the end of the song ({} s) while this PC's own player is not "
      "playing it — the host ends it and moves on",
      name, lenMs / 1000);
}

void Songs::songEnded(int64_t seq, const std::string& videoId, int64_t lenMs) {
  const bool sequenced = seq != engine::kUnknown;
  int r = 0;
  wire::PlaybackState s;
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
    s = app.state;
    h = app.host;
    c = app.client;
  }
  if (sequenced && seq != s.Seq) {
    app.rec->Note(
        "PARTY",
        "⏭ this PC's player finished a song the party has already moved on from — nothing "
        "more ends");
    return;
  }
  app.karDoWait([this] { stageOnSongEnded(); });
  if (r == 1 && h) {
    if (sequenced)
      radioNotifyEndedSeq(h, seq);
    else
      radioNotifyEnded(h);
    return;
  }
  if (r != 2 || !c || !sequenced || videoId.empty() || videoId != s.VideoId || lenMs <= 0) return;
  int64_t before = kNoSeq;
  {
    std::lock_guard lock(app.mu);
    before = std::exchange(songEndSent, seq);
  }
  if (before == seq) return;
  app.rec->Note("PARTY",
                fmt::format("⏭ this PC's player reached the end of the song ({} s): the host "
                            "is told",
                            lenMs / 1000));
  c->SendSongEnd(seq, videoId, lenMs);
}

void Songs::radioNotifyEnded(const std::shared_ptr<party::Host>& h) {
  const wire::PlaybackState before = h->State();
  const bool queueWasEmpty = h->Queue().empty();
  h->NotifyEnded();
  const int64_t afterSeq = h->State().Seq;
  if (afterSeq == before.Seq) return;
  app.post(
      [this, queueWasEmpty, afterSeq, before] { maybeAutoDj(queueWasEmpty, afterSeq, before); });
}

bool Songs::radioNotifyEndedSeq(const std::shared_ptr<party::Host>& h, int64_t seq) {
  const wire::PlaybackState before = h->State();
  const bool queueWasEmpty = h->Queue().empty();
  if (!h->NotifyEndedSeq(seq)) return false;
  const int64_t afterSeq = h->State().Seq;
  app.post(
      [this, queueWasEmpty, afterSeq, before] { maybeAutoDj(queueWasEmpty, afterSeq, before); });
  return true;
}

void Songs::OnMemberEnded(const std::string& id, const std::string& name, int64_t seq,
                          const std::string& videoId, int64_t lenMs) {
  std::shared_ptr<party::Host> h;
  int r = 0;
  wire::PlaybackState s;
  int64_t overSeq = kNoSeq;
  {
    std::lock_guard lock(app.mu);
    h = app.host;
    r = app.role;
    s = app.state;
    overSeq = songOverSeq;
  }
  if (r != 1 || !h || !s.HasMedia()) return;
  if (seq != s.Seq || !s.Playing || overSeq == s.Seq || videoId.empty() || videoId != s.VideoId)
    return;
  // While this PC's own player plays the song, only its own "ended" ends it.
  if (!hostPlayerOut()) return;
  const int64_t pos = s.PosAt(app.timing().hostNowMs());
  const memberEndVerdict v = judgeMemberEnd(name, DurationOf(videoId), lenMs, pos);
  if (!v.take) {
    app.rec->Note("PARTY", v.line);
    if (v.lookAgainMs < 0) return;
    // The timer may fire after this party, or the App, is gone: the generation it holds decides
    // before anything of the App is touched.
    app.timers().After(v.lookAgainMs,
                       [this, live = liveGen_, g = liveGen(), id, name, seq, videoId, lenMs] {
                         if (live->load() != g) return;
                         OnMemberEnded(id, name, seq, videoId, lenMs);
                       });
    return;
  }
  {
    std::lock_guard lock(app.mu);
    if (songOverSeq == s.Seq) return;
    songOverSeq = s.Seq;
  }
  app.rec->Note("PARTY", memberEndTakenLine(name, lenMs));
  songOverEnd(h, s);
}

void Songs::songOverEnd(const std::shared_ptr<party::Host>& h, const wire::PlaybackState& s) {
  const bool queueWasEmpty = h->Queue().empty();
  if (!h->NotifyEndedSeq(s.Seq)) {
    app.rec->Note("PARTY", "⏭ …the party had already moved on — nothing ended");
    return;
  }
  const int64_t afterSeq = h->State().Seq;
  app.karDoWait([this] { stageOnSongEnded(); });
  app.post([this, queueWasEmpty, afterSeq, s] { maybeAutoDj(queueWasEmpty, afterSeq, s); });
}

bool Songs::hostPlayerOut() {
  std::lock_guard lock(app.nt.mu);
  return app.nt.resting;
}

void Songs::noteResting(bool on) {
  std::lock_guard lock(app.nt.mu);
  app.nt.resting = on;
}

}  // namespace palimbrosa::app
