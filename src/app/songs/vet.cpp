// Vetting and player verdicts: the host probes the current song and the next queued ones ahead
// of time, and gathers what every player reports (this PC's through the page, the members'
// through "cmd_unplayable") into the Book and the rescue. All of it runs on the karaoke work
// queue; only the probe runs on a task of its own, and its answer comes back by post.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/songs/radio.h"
#include "app/songs/recents.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

// Bucket size for probes. vetId adds one token per second since its last refill and never goes
// above this, so a burst of eight ids can be probed at once.
constexpr double kVetTokens = 8;
// How long vetId leaves an id alone after a probe that brought no answer.
constexpr int64_t kUnknownWaitMs = 60'000;
constexpr int kVetAhead = 3;
// Added to the song's anchor to time the second rescue attempt in onUnplayable.
constexpr int64_t kRecheckPastAnchorMs = 8'000;

// Codes that count as a refusal. Others, the watchdog's -1 included, mean "has not started": they
// lead to a probe, not to an entry in the Book.
bool refusal(int code) {
  return code == 100 || code == 101 || code == 150;
}

}  // namespace

base::Cell<std::shared_ptr<playable::Probe>> playProbe{nullptr};

// Returns a shared pointer, so a probe already running keeps its object alive even if the cell is
// given another one meanwhile.
std::shared_ptr<playable::Probe> appProbe() {
  std::shared_ptr<playable::Probe> p = playProbe.Load();
  return p ? p : playable::DefaultProbe();
}

// The prefix keeps a file id and a video id with the same text apart. A file wins over a video id,
// and no media gives an empty key.
std::string trackKey(const wire::PlaybackState& s) {
  if (s.IsFile()) return "f:" + s.FileId;
  if (!s.VideoId.empty()) return "y:" + s.VideoId;
  return "";
}

// Built like trackKey, but a video is keyed by SongVideoId() instead of VideoId, so the two keys
// can differ for one state.
std::string songKey(const wire::PlaybackState& s) {
  if (s.IsFile()) return "f:" + s.FileId;
  if (!s.SongVideoId().empty()) return "y:" + s.SongVideoId();
  return "";
}

bool isPartyYouTube(const wire::PlaybackState& s) {
  return s.HasMedia() && !s.IsFile() && !s.VideoId.empty() && !wire::NonYtId(s.VideoId);
}

// Returns string literals, so a caller may keep the pointer after the Book has changed, as
// notePlayerPlaying does.
const char* verdictWords(int verdict) {
  switch (verdict) {
    case playable::kPlays:
      return "plays";
    case playable::kRefused:
      return "embedding refused";
    case playable::kGone:
      return "removed or private";
    default:
      return "no answer";
  }
}

// Brings the party's play state back to its start. The Book object is made on first use and
// afterwards cleared in place, so holders of the pointer see it emptied.
void playRun::reset() {
  if (!book) book = std::make_shared<playable::Book>();
  book->Clear();
  vetting.clear();
  replacing.clear();
  altOf.clear();
  rescuesBySong.clear();
  versionRanked.clear();
  versionTitles.clear();
  triedBySong.clear();
  noAltUntil.clear();
  unknownUntil.clear();
  reporters.clear();
  vetTokens = kVetTokens;
  // Zero marks a bucket not used since the reset; vetId then skips the refill, as the bucket is
  // already full.
  vetTokensAt = 0;
  rescuedFor.clear();
  reportsForSeq = -1;
  hostOwnFailed = false;
  sentRefusal = -1;
  sentUnstarted = -1;
  if (recheck) recheck->Stop();
  recheck.reset();
  myPending.fill(0);
  myReactAt = myWinAt = 0;
  myWinCount = 0;
  reactsThisSong = 0;
  stageMic.reset();
  stageVoice0 = stageProofs0 = 0;
  applaudedSeq = -1;
  film.reset();
  // Probe answers and recheck timers carry the number they started with; this step makes those of
  // the old party drop themselves when they come back.
  gen++;
}

void Songs::playTeardown() {
  liveGen_->fetch_add(1);
  {
    std::lock_guard lock(app.mu);
    songEndSent = songOverSeq = kNoSeq;
  }
  app.play.reset();
  if (radio_) radio_->reset();
  if (recents_) recents_->resetParty();
}

// Clears what was gathered about the previous song. vetAhead comes last because a song already
// known as bad can reach maybeRescue within that very call.
void Songs::playOnNewTrack(const karSnapshot& snap) {
  app.play.rescuedFor.clear();
  app.play.hostOwnFailed = false;
  app.play.reporters.clear();
  app.play.reportsForSeq = snap.state.Seq;
  stageOnNewTrack();
  if (snap.role == 1) vetAhead(snap);
}

// The current song goes first, so it gets a token before the queued ones do.
void Songs::vetAhead(const karSnapshot& snap) {
  if (snap.role != 1 || !snap.host || !snap.inParty) return;
  const wire::PlaybackState& s = snap.state;
  if (s.HasMedia() && !s.IsFile()) vetId(s.VideoId, snap);
  int handed = 0;
  for (const wire::QueueItem& item : snap.queue) {
    // Skipped items do not count, while those handed over count even if already known or out of
    // tokens. With a file, A, B, C and D queued, A, B and C are handed over.
    if (handed >= kVetAhead) break;
    if (item.IsFileItem() || item.VideoId.empty() || wire::NonYtId(item.VideoId)) continue;
    vetId(item.VideoId, snap);
    handed++;
  }
}

// Starts a probe unless the answer is known, one is under way, the last brought no answer within
// the past minute, or the bucket is empty. The answer is posted back and ends in afterVet.
void Songs::vetId(const std::string& id, const karSnapshot& snap) {
  if (snap.role != 1 || !snap.host || !wire::OkVideoId(id) || wire::NonYtId(id)) return;
  // A known id costs no token but still goes through afterVet, so a bad song that is queued again
  // is acted on again.
  if (app.play.book->Known(id)) {
    afterVet(id);
    return;
  }
  if (app.play.vetting.count(id)) return;
  const int64_t t = app.now();
  if (auto it = app.play.unknownUntil.find(id); it != app.play.unknownUntil.end() && it->second > t)
    return;
  // Tokens are fractional: 0.5 left and 2,500 ms gone by gives 3.0.
  if (app.play.vetTokensAt != 0)
    app.play.vetTokens =
        std::min(kVetTokens, app.play.vetTokens + (t - app.play.vetTokensAt) / 1000.0);
  // Moved on even when the call is turned away below: the fraction earned is already in vetTokens
  // and would otherwise be counted twice.
  app.play.vetTokensAt = t;
  if (app.play.vetTokens < 1) return;  // a later queue change or track tries again
  app.play.vetTokens -= 1;
  app.play.vetting.insert(id);
  // The probe runs off the work queue and touches no play state; the Book and the sets change only
  // in the posted part.
  app.task("a vetting probe", [this, id, gen = app.play.gen, probe = appProbe()] {
    const int verdict = playable::safeCheck(probe.get(), id);
    app.post([this, id, gen, verdict] {
      // Tested before the erase, because the new party may have a probe of its own under way for
      // the same id.
      if (gen != app.play.gen) return;  // the party this probe was for is over
      app.play.vetting.erase(id);
      app.play.book->NoteCheck(id, verdict);
      if (verdict == playable::kUnknown) app.play.unknownUntil[id] = app.now() + kUnknownWaitMs;
      if (verdict == playable::kRefused || verdict == playable::kGone)
        app.rec->Note("PARTY", "▶ " + id + ": YouTube says " + verdictWords(verdict) + " (oEmbed)");
      afterVet(id);
    });
  });
}

// Acts on a bad verdict from a fresh snapshot, since the song, queue or role may have changed
// while the probe ran. The current song is rescued, a queued one replaced, and an id found in
// neither is left alone.
void Songs::afterVet(const std::string& id) {
  const karSnapshot snap = app.karSnap();
  if (snap.role != 1 || !snap.host || !app.play.book->Bad(id)) return;
  const wire::PlaybackState& s = snap.state;
  if (s.HasMedia() && s.VideoId == id) {
    maybeRescue(std::string("YouTube says ") + verdictWords(app.play.book->Verdict(id)));
    return;
  }
  if (!snap.host->QueueHas(id)) return;
  // Once oEmbed is distrusted, a verdict that rests on the probe alone no longer replaces a queued
  // song; one from another source still does.
  if (app.play.book->Source(id) == playable::kFromProbe && !app.play.book->OembedTrusted()) return;
  if (auto it = app.play.noAltUntil.find(id);
      it != app.play.noAltUntil.end() && it->second > app.now())
    return;
  replaceQueued(id, snap);
}

// Handles an error from this PC's own player. The host acts on it directly; a member passes it to
// the host, where onUnplayable takes it up.
void Songs::notePlayerFailed(int code, const std::string& videoId) {
  if (filmFailed(code, videoId)) return;
  const karSnapshot snap = app.karSnap();
  const wire::PlaybackState& s = snap.state;
  if (!snap.inParty || !isPartyYouTube(s)) return;
  // An empty id is taken to be about the current song.
  if (!videoId.empty() && videoId != s.VideoId) {
    app.rec->Note("PARTY",
                  fmt::format("▶ a late player error {} about {} (the party now plays {}) — "
                              "ignored",
                              code, videoId, s.VideoId));
    return;
  }
  const bool refused = refusal(code);
  app.rec->Note(
      "PARTY", "▶ this PC's player " + std::string(refused ? "refused " : "has not started ") +
                   s.VideoId + " (IFrame " +
                   (code == -1 ? "watchdog: not started in 8 s" : "error " + std::to_string(code)) +
                   ")");
  if (refused) app.play.book->NoteFailed(s.VideoId, code);
  if (snap.role == 1) {
    if (refused) {
      app.play.hostOwnFailed = true;
      maybeRescue("this PC's player said " + std::to_string(code));
    } else {
      // Not starting proves nothing about the video, so the probe is asked; a bad verdict comes
      // back to maybeRescue through afterVet.
      vetId(s.VideoId, snap);
    }
  } else if (snap.role == 2 && snap.client) {
    // One marker per kind of report, written through the reference: for seq 7 a watchdog report
    // and a later refusal are both sent, but a second refusal is not.
    int64_t& sent = refused ? app.play.sentRefusal : app.play.sentUnstarted;
    if (sent == s.Seq) return;
    sent = s.Seq;
    snap.client->send(
        {{"type", "cmd_unplayable"}, {"vid", s.VideoId}, {"code", code}, {"seq", s.Seq}});
  }
}

void Songs::notePlayerPlaying(const std::string& videoId) {
  if (videoId.empty()) return;
  if (wire::IsFilmId(videoId)) {
    filmPlayed(videoId);
    return;
  }
  playable::Book& book = *app.play.book;
  // Source, verdict and trust are read before NotePlayed, because the play recorded there can
  // change them and the warning compares before with after.
  const bool contradicted = book.Source(videoId) == playable::kFromProbe && book.Bad(videoId);
  const char* words = contradicted ? verdictWords(book.Verdict(videoId)) : "";
  const bool wasTrusted = book.OembedTrusted();
  book.NotePlayed(videoId);
  if (!contradicted) return;
  app.rec->Note("WARN", fmt::format("▶ {} plays here although oEmbed said {} (contradiction {}, "
                                    "distrust at {}){}",
                                    videoId, words, book.Contradictions(), 2,
                                    wasTrusted && !book.OembedTrusted()
                                        ? " — oEmbed refusals are no longer believed"
                                        : ""));
}

void Songs::OnUnplayable(const std::string& id, const std::string& peer, const std::string& videoId,
                         int32_t code, int64_t seq) {
  app.post([this, id, peer, videoId, code, seq] { onUnplayable(id, peer, videoId, code, seq); });
}

// The host's side of a member's report: counts refusing devices for the current song, asks the
// probe if the video is unknown, tries a rescue and plans a second try.
void Songs::onUnplayable(const std::string& memberId, const std::string& reporterKey,
                         const std::string& videoId, int code, int64_t seq) {
  const karSnapshot snap = app.karSnap();
  const wire::PlaybackState& s = snap.state;
  if (snap.role != 1 || !snap.host || !snap.inParty) return;
  // The seq is compared too, since the same video may be played twice in a party.
  if (videoId != s.VideoId || seq != s.Seq) return;
  const bool refused = refusal(code);
  app.rec->Note("PARTY",
                "▶ " + app.memberName(memberId) + "'s player " +
                    (refused ? "refused " : "has not started ") + videoId + " (IFrame " +
                    (code == -1 ? std::string("watchdog") : "error " + std::to_string(code)) + ")");
  // Covers a report that is handled before playOnNewTrack has moved on to this seq.
  if (app.play.reportsForSeq != s.Seq) {
    app.play.reportsForSeq = s.Seq;
    app.play.reporters.clear();
  }
  // Several phones behind one address are one device as far as refusals go.
  if (refused) app.play.reporters.insert(reporterKey.empty() ? memberId : reporterKey);
  // A known id is not passed on: vetId would go straight to afterVet, which could call maybeRescue
  // just before the call below.
  if (!app.play.book->Known(videoId)) vetId(videoId, snap);
  maybeRescue(fmt::format("{} device(s) cannot play it", app.play.reporters.size()));
  if (app.play.reporters.empty()) return;
  // One recheck is pending at a time; a newer report replaces it.
  if (app.play.recheck) app.play.recheck->Stop();
  // With the anchor at 20,000 and host time 22,500 the wait is 5,500 ms; at 30,000 the sum is
  // negative and 250 ms is used.
  const int64_t wait =
      std::max<int64_t>(250, s.AnchorMs + kRecheckPastAnchorMs - app.timing().hostNowMs());
  // The timer only posts, so the rescue runs on the work queue. The reporters are counted when it
  // fires, which includes devices that reported in between.
  app.play.recheck = app.timers().After(wait, [this, gen = app.play.gen] {
    app.post([this, gen] {
      if (gen != app.play.gen) return;
      maybeRescue(fmt::format("{} device(s) cannot play it and this one has not played it",
                              app.play.reporters.size()));
    });
  });
}

}  // namespace palimbrosa::app
