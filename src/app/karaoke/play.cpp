// Karaoke versions and lyrics on this PC. Every new playback state comes through karOnPlayback;
// a new track clears or re-shows the lyrics everywhere and, on the host, looks up the karaoke
// versions of the playing song and the next two queued ones and fetches the playing song's
// lyrics for the whole party. All of it runs on the karaoke work queue; the look-ups, the
// lyrics fetches and the settle timer run apart and only post their answers back, carrying the
// generation of the karaoke record so that an answer for an earlier party changes nothing.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/karaoke/lyrics.h"
#include "app/songs/search.h"
#include "app/songs/songs.h"
#include "app/timing/clock.h"
#include "karaoke/titlematch.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kSettleAfterTrackMs = 2500;
constexpr int kQueuedLookUps = 2;
constexpr int kSearchHits = 12;
constexpr int kDetailTitleUnits = 60;
constexpr int kLyricsTitleUnits = 40;

// A song of the video site by its id alone.
bool videoSong(const std::string& id) {
  return !id.empty() && !wire::NonYtId(id);
}

// The slow part of a look-up, on its own task: search, rank, probe.
karLookAnswer findVersion(const std::string& songId, const std::string& title, int64_t durationSec,
                          const SearchFunc& search, const std::shared_ptr<playable::Probe>& probe,
                          const std::shared_ptr<playable::Book>& book) {
  karLookAnswer out;
  if (title.empty()) {
    out.detail = "no title to search with";
    return out;
  }
  const searchOutcome found = search(karaoke::SearchQuery(title), kSearchHits, "");
  if (!found.error.empty()) {
    out.detail = "lookup failed: " + found.error;
    return out;
  }
  std::vector<karaoke::Candidate> candidates;
  for (const Hit& h : found.hits)
    candidates.push_back({h.VideoId, h.Title, h.Channel, h.DurationSec});
  const std::vector<karaoke::Candidate> ranked =
      karaoke::Ranked(songId, title, durationSec, candidates);
  for (const karaoke::Candidate& c : ranked) {
    out.ranked.push_back(c.VideoId);
    out.rankedTitles.push_back(c.Title);
  }
  const int pick = ranked.empty()
                       ? -1
                       : playable::FirstPlayable(out.ranked, probe, book, kLookUpParallel,
                                                 kLookUpMaxChecks, kLookUpBatchWaitMs);
  int refusing = 0;
  for (const std::string& id : out.ranked)
    refusing += book->Bad(id) ? 1 : 0;
  const int n = static_cast<int>(ranked.size());
  if (pick < 0 || pick >= n) {
    if (n > 0)
      out.detail = fmt::format("{} karaoke version(s), none plays in apps ({} refuse embedding)", n,
                               refusing);
    else if (!found.hits.empty())
      out.detail = fmt::format("{} results, none a karaoke version", found.hits.size());
    else
      out.detail = "search returned nothing";
    return out;
  }
  const karaoke::Candidate& v = ranked[pick];
  out.id = v.VideoId;
  out.title = v.Title;
  out.detail = wire::Text(v.Title, kDetailTitleUnits);
  if (!v.Channel.empty()) out.detail += " · " + v.Channel;
  out.detail += fmt::format(" (rank {} of {}", pick + 1, n);
  if (refusing > 0) out.detail += fmt::format(", {} refuse to play in apps", refusing);
  out.detail += std::string(", embed ") + verdictWords(book->Verdict(v.VideoId)) + ")";
  return out;
}

}  // namespace

// ---- the playback states this PC takes in ----

void Karaoke::karOnPlayback(const wire::PlaybackState& s) {
  seamHookSeen("karOnPlayback");
  if (!s.HasMedia() || s.Seq == app.kar.lastSeq) return;
  app.kar.lastSeq = s.Seq;
  const std::string key = trackKey(s);
  const bool keyChanged = key != app.kar.lastTrackKey;
  app.kar.lastTrackKey = key;
  // The same song again from its very start counts as a new track: a restart from the top.
  if (!keyChanged && !(s.Playing && s.PosMs == 0)) return;
  if (keyChanged) app.kar.durationMs = 0;
  karSnapshot snap = app.karSnap();
  snap.state = s;
  app.songs().playOnNewTrack(snap);
  karOnNewTrack(snap);
}

void Karaoke::karOnNewTrack(const karSnapshot& snap) {
  if (!app.kar.state.On || app.kar.state.Speech) return;
  const wire::PlaybackState& s = snap.state;
  if (snap.role == 1 && snap.host) {
    karLookAhead(false, snap);
    karSettleIn(kSettleAfterTrackMs);
    if (isPartyYouTube(s) && s.KaraokeOf.empty() && !app.kar.versionCache.contains(s.VideoId) &&
        !karaoke::LooksKaraoke(s.Title))
      snap.host->SetKaraokeLooking(s.VideoId);
  }
  if (songKey(s) == app.kar.lyricsKey)
    karOnLyrics(app.kar.lyricsKey, app.kar.lyrics);
  else
    karClearLyrics();
  karEmit();
}

// ---- karaoke versions, on the host ----

void Karaoke::karLookAhead(bool withCurrent, const karSnapshot& snap) {
  if (snap.role != 1 || !snap.host || !app.kar.state.On || app.kar.state.Speech) return;
  const wire::PlaybackState& s = snap.state;
  if (withCurrent && isPartyYouTube(s) && s.KaraokeOf.empty()) {
    auto it = app.kar.versionCache.find(s.VideoId);
    if (it != app.kar.versionCache.end() && !it->second.empty())
      snap.host->SetKaraokeVersion(s.VideoId, it->second, "");
    else
      karLookUp(s.VideoId, s.Title, app.kar.durationMs / 1000, snap);
  }
  int started = 0;
  for (const wire::QueueItem& item : snap.queue) {
    if (started >= kQueuedLookUps) break;
    if (item.IsFileItem() || !videoSong(item.VideoId)) continue;
    karLookUp(item.VideoId, item.Title, 0, snap);
    started++;
  }
}

void Karaoke::karLookUp(const std::string& songId, const std::string& title, int64_t durationSec,
                        const karSnapshot& snap) {
  if (songId.empty() || app.kar.versionLooking.contains(songId) ||
      app.kar.versionCache.contains(songId))
    return;
  app.kar.versionLooking.insert(songId);
  const std::string t = title.empty() ? app.titles.get(songId) : title;
  if (karaoke::LooksKaraoke(t)) {
    // Already a karaoke upload: it plays as it is.
    app.kar.versionLooking.erase(songId);
    app.kar.versionCache[songId] = "";
    if (snap.host) snap.host->SetKaraokeVersion(songId, "", "");
    return;
  }
  if (snap.host && songId == snap.state.VideoId) snap.host->SetKaraokeLooking(songId);
  auto probe = std::make_shared<budgetedProbe>(appProbe(), app.songs().lookBudgetMade());
  app.task("a karaoke version look-up", [this, songId, t, durationSec, probe, book = app.play.book,
                                         search = searchYouTube.Load(), gen = app.kar.gen] {
    karLookAnswer found;
    try {
      found = findVersion(songId, t, durationSec, search, probe, book);
    } catch (const std::exception& e) {
      found = {};
      found.detail = std::string("lookup failed: ") + e.what();
    } catch (...) {
      found = {};
      found.detail = "lookup failed: an unknown fault";
    }
    app.post([this, gen, songId, found] { karLookedUp(gen, songId, found); });
  });
}

void Karaoke::karLookedUp(int64_t gen, const std::string& songId, const karLookAnswer& found) {
  // An answer for a party this PC has left belongs to no party here.
  if (gen != app.kar.gen) return;
  app.kar.versionLooking.erase(songId);
  app.kar.versionCache[songId] = found.id;
  if (!found.ranked.empty()) {
    app.play.versionRanked[songId] = found.ranked;
    for (size_t i = 0; i < found.ranked.size(); i++)
      app.play.versionTitles[found.ranked[i]] = found.rankedTitles[i];
  }
  if (!found.id.empty()) {
    app.rec->Note("PARTY",
                  "🎤 karaoke version for " + songId + ": " + found.id + " — " + found.detail);
    if (!found.title.empty()) app.songs().noteSourceTitle(found.id, found.title);
  } else {
    app.rec->Note("PARTY", "🎤 karaoke version for " + songId + ": none (" + found.detail + ")");
  }
  const karSnapshot snap = app.karSnap();
  if (snap.role == 1 && snap.host) snap.host->SetKaraokeVersion(songId, found.id, found.title);
  if (found.id.empty() && app.kar.state.On && snap.state.VideoId == songId)
    app.karToast("KAR_NO_VERSION", "");
}

void Karaoke::karSettleIn(int64_t ms) {
  if (app.kar.settle) app.kar.settle->Stop();
  app.kar.settle = app.timers().After(ms, [this, gen = app.kar.gen] {
    app.post([this, gen] {
      if (gen == app.kar.gen) karSettled();
    });
  });
}

void Karaoke::karSettled() {
  const karSnapshot snap = app.karSnap();
  if (!app.kar.state.On || snap.role != 1 || !snap.host || !snap.inParty) return;
  karLookAhead(true, snap);
  karMaybeFetchLyrics(snap);
}

// ---- lyrics ----

void Karaoke::karMaybeFetchLyrics(const karSnapshot& snap) {
  if (snap.role != 1 || !snap.host || !app.kar.state.On || app.kar.state.Speech) return;
  const std::string key = songKey(snap.state);
  if (key.empty() || key == app.kar.lyricsLookedFor) return;
  app.kar.lyricsLookedFor = key;
  app.task("a lyrics fetch", [this, key, title = snap.state.Title, sec = app.kar.durationMs / 1000,
                              gen = app.kar.gen] {
    std::optional<LyricsFound> found;
    bool unreached = false;
    try {
      found = FetchLyrics(title, sec, &unreached);
    } catch (...) {
      found.reset();  // nothing found, as for any failed request
    }
    app.post([this, gen, key, title, unreached, found = std::move(found)] {
      if (gen != app.kar.gen) return;
      const karSnapshot now = app.karSnap();
      // Lyrics for a song that no longer plays are dropped without a word.
      if (songKey(now.state) != key || !app.kar.state.On || now.role != 1 || !now.host) return;
      const karaoke::Lines lines = found ? found->Lines : karaoke::Lines{};
      app.rec->Note("PARTY",
                    "🎤 lyrics for " + wire::Text(title, kLyricsTitleUnits) + ": " +
                        (lines.empty() ? std::string("none found")
                                       : fmt::format("{} lines ({} – {})", lines.size(),
                                                     found->ArtistName, found->TrackName)));
      now.host->BroadcastLyrics(key, karaoke::ToJSON(lines));
      app.kar.lyricsUnreached = lines.empty() && unreached;
      karOnLyrics(key, lines);
      const wire::Object flag{{"lyrics", !lines.empty()}};
      now.host->KaraokeCommandWhy(&flag);
    });
  });
}

void Karaoke::karOnLyrics(const std::string& key, const karaoke::Lines& lines) {
  if (&lines != &app.kar.lyrics) app.kar.lyrics = lines;
  app.kar.lyricsKey = key;
  wire::Object m{{"m", "lyrics"},
                 {"k", key},
                 {"lines", karaoke::ToJSON(app.kar.lyrics)},
                 {"shownDefault", false}};
  // The page says the lyrics need the internet rather than that the song has none.
  if (app.kar.lyricsUnreached) m["why"] = "unreached";
  app.emit(std::move(m));
}

void Karaoke::karClearLyrics() {
  app.kar.lyricsLookedFor.clear();
  if (app.kar.lyrics.empty() && app.kar.lyricsKey.empty()) return;
  app.kar.lyrics.clear();
  app.kar.lyricsKey.clear();
  app.kar.lyricsUnreached = false;
  app.emit(
      wire::Object{{"m", "lyrics"}, {"k", ""}, {"lines", wire::List{}}, {"shownDefault", false}});
}

}  // namespace palimbrosa::app
