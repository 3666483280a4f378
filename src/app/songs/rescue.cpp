// Rescue of songs that will not play in embedded players: on the host, from the evidence the
// vetting gathered, a karaoke version gives way to the next version, any other song to another
// upload of it, and the fifth failure of one song (or nothing that plays) skips it. Queued songs
// the probe already refused are swapped before they come up. Look-ups run on tasks of their own
// with copies of what they need and post their answers back to the work queue.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "app/app.h"
#include "app/songs/search.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "karaoke/titlematch.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

// Compared with > after the count has gone up: failures 1 to 4 each look for a replacement and
// failure 5 skips the song.
constexpr int kMaxUploads = 4;
constexpr int64_t kPastAnchorMs = 8'000;
// Ten minutes, added to app.now() when a queued song's look-up finds nothing, to give that song's
// entry in noAltUntil.
constexpr int64_t kNoAltWaitMs = 600'000;
// Bounds the walk in rootOf, so that entries in altOf that lead back to each other cannot keep it
// going for ever.
constexpr int kRootSteps = 8;

struct phrase {
  const char* lang;
  const char* otherUpload;
  const char* skipped;
};

// The first row is also the fallback of hostPhrase, so English has to stay on top.
const phrase kPhrases[] = {
    {"en", "playing an upload that works in apps", "only plays on YouTube — skipped"},
    {"fr", "lecture d'une autre mise en ligne qui marche dans les applis",
     "ne se lit que sur YouTube — passé"},
    {"es", "suena otra subida que funciona en apps", "solo se reproduce en YouTube — saltada"},
    {"pt", "a tocar outro envio que funciona em apps", "só toca no YouTube — saltada"},
    {"hi", "ऐसा अपलोड चल रहा है जो ऐप्स में चलता है", "सिर्फ़ YouTube पर चलता है — छोड़ दिया"},
    {"zh", "正在播放可在应用内播放的另一个上传版本", "只能在 YouTube 上播放 — 已跳过"},
    {"ja", "アプリで再生できる別のアップロードを再生中",
     "YouTubeでしか再生できません — スキップしました"},
    {"ko", "앱에서 재생되는 다른 업로드로 재생 중", "YouTube에서만 재생돼요 — 건너뜀"},
    {"th", "กำลังเล่นอีกคลิปที่เล่นในแอปได้", "เล่นได้แค่บน YouTube — ข้ามไปแล้ว"},
    {"vi", "đang phát một bản tải lên khác chạy được trong ứng dụng",
     "chỉ phát được trên YouTube — đã bỏ qua"},
    {"ru", "играет другая загрузка, которая работает в приложениях",
     "играет только на YouTube — пропущено"},
};

std::vector<karaoke::Candidate> candidatesOf(const std::vector<Hit>& hits) {
  std::vector<karaoke::Candidate> out;
  out.reserve(hits.size());
  for (const Hit& h : hits)
    out.push_back({h.VideoId, h.Title, h.Channel, h.DurationSec});
  return out;
}

// Keeps order and length, so an index that FirstPlayable returns for these ids also picks the
// right entry of the candidate list they came from.
std::vector<std::string> idsOf(const std::vector<karaoke::Candidate>& c) {
  std::vector<std::string> out;
  for (const karaoke::Candidate& k : c)
    out.push_back(k.VideoId);
  return out;
}

// What a look-up found: the upload and its title, or why nothing was.
struct lookOutcome {
  // An empty found means failure, with the reason in why. title is the song's own title, which the
  // look-up may have had to fetch, while foundTitle belongs to the replacement.
  std::string found, foundTitle, title, why;
};

}  // namespace

// The language has to match a row exactly: "fr" gets French, but "fr-CA" matches nothing and keeps
// the English default. A key other than the two known ones gives an empty string.
std::string hostPhrase(const std::string& key, const std::string& lang) {
  const bool other = key == "PLAY_OTHER_UPLOAD";
  if (!other && key != "PLAY_SKIPPED") return "";
  const phrase* pick = &kPhrases[0];
  for (const phrase& p : kPhrases)
    if (lang == p.lang) pick = &p;
  return other ? pick->otherUpload : pick->skipped;
}

std::string Songs::hostWords(const std::string& key) {
  std::string lang;
  app.settings->Read([&](const SettingsFields& s) { lang = s.Lang; });
  return hostPhrase(key, lang);
}

// A token bucket: each permitted check costs one token, and tokens come back at two a second up to
// kMax. The lock is needed because look-ups on different tasks draw on the same budget.
bool lookBudget::take() {
  std::lock_guard lock(mu);
  const int64_t t = now_();
  // With 0 tokens left, a call 250 ms later has 0.5 and is refused; another 250 ms on it has 1 and
  // passes. The first call, with at still 0, adds nothing.
  if (at != 0) tokens = std::min(kMax, tokens + static_cast<double>(t - at) * 2 / 1000);
  // Moved forward on a refusal too, since the time up to now has already been turned into tokens
  // and must not be counted twice.
  at = t;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

// With the budget spent, the inner probe is not asked and the answer is kUnknown, so running out
// of tokens is not mistaken for a refusal by the video.
int budgetedProbe::Check(const std::string& id) {
  if (!budget_->take()) return playable::kUnknown;
  return playable::safeCheck(inner_.get(), id);
}

// Made on first use and then shared, so rescues, version look-ups and queued replacements all
// spend from one budget. Callers fetch it before they start their task, which keeps the unlocked
// test-and-create off the task threads.
std::shared_ptr<lookBudget> Songs::lookBudgetMade() {
  if (!app.play.lookBudget_)
    app.play.lookBudget_ = std::make_shared<lookBudget>([this] { return app.now(); });
  return app.play.lookBudget_;
}

// Follows altOf from a replacement upload back to the song it stands for. With altOf[B] = A,
// rootOf(B) is A; an id without an entry is its own root. Failure counts and tried sets are kept
// under this root.
std::string Songs::rootOf(const std::string& id) {
  std::string r = id;
  for (int i = 0; i < kRootSteps; i++) {
    auto it = app.play.altOf.find(r);
    if (it == app.play.altOf.end() || it->second.empty()) break;
    r = it->second;
  }
  return r;
}

// Weighs the evidence on the song now playing and starts a rescue if it suffices. It does nothing
// unless this PC has role 1 with a host, and the state is a YouTube song that is playing.
void Songs::maybeRescue(const std::string& why) {
  const karSnapshot snap = app.karSnap();
  const wire::PlaybackState& s = snap.state;
  if (snap.role != 1 || !snap.host || !isPartyYouTube(s) || !s.Playing) return;
  playable::Book& book = *app.play.book;
  // Only a verdict that came from the probe counts here; one from another source is left out by
  // using 0.
  const int probeSays =
      book.Source(s.VideoId) == playable::kFromProbe ? book.Verdict(s.VideoId) : 0;
  // Reports gathered for an earlier Seq say nothing about the current state, so they count as no
  // devices.
  const size_t devices = app.play.reportsForSeq == s.Seq ? app.play.reporters.size() : 0;
  const bool played = book.Played(s.VideoId);
  const bool probeBad = probeSays == playable::kRefused || probeSays == playable::kGone;
  // Three separate grounds. The host's own failure is enough alone. A probe refusal needs a
  // trusted oEmbed and a song that has not played. Device reports also need an unplayed song, and
  // wait 8 s past the anchor: with an anchor at 100,000 ms they count from 108,000.
  if (app.play.hostOwnFailed || (!played && book.OembedTrusted() && probeBad) ||
      (!played && devices > 0 && app.timing().hostNowMs() >= s.AnchorMs + kPastAnchorMs))
    rescue(why, snap);
}

// Run when a look-up's answer comes back, because the party, the role or the song may have changed
// meanwhile. It returns a fresh snapshot, and callers act on that one rather than on the one the
// look-up started from.
std::optional<karSnapshot> Songs::rescueStillDue(int64_t gen, const std::string& id) {
  if (gen != app.play.gen) return std::nullopt;  // the party it was for is over
  karSnapshot snap = app.karSnap();
  if (snap.role != 1 || !snap.host || snap.state.VideoId != id) return std::nullopt;
  if (app.play.book->Played(id)) {
    // It plays after all: a later refusal may rescue it again.
    app.play.rescuedFor.clear();
    return std::nullopt;
  }
  return snap;
}

void Songs::rescue(const std::string& why, const karSnapshot& snap) {
  const wire::PlaybackState& s = snap.state;
  if (snap.role != 1 || !snap.host || !snap.inParty || !isPartyYouTube(s)) return;
  const std::string id = s.VideoId;
  // Evidence can arrive many times for one failure. Remembering the id lets the first call start
  // the look-up and makes repeats return before they raise the failure count.
  if (app.play.rescuedFor == id) return;
  app.play.rescuedFor = id;
  if (app.play.recheck) app.play.recheck->Stop();
  app.play.recheck.reset();
  // A karaoke version is filed under its song, and a replacement upload under the song it
  // replaced. If C was loaded in place of A and C fails too, the root is still A, so its count
  // goes from 1 to 2 instead of starting again.
  const std::string root = rootOf(s.KaraokeOf.empty() ? id : s.KaraokeOf);
  const int n = ++app.play.rescuesBySong[root];
  app.play.triedBySong[root].insert(id);
  app.rec->Note("PARTY", fmt::format("▶ {} will not play in the app ({}) — finding {} another way "
                                     "({}/{})",
                                     id, why, wire::Text(s.Title, 50), n, kMaxUploads));
  if (n > kMaxUploads)
    skipUnplayable(fmt::format("it refused {} uploads", kMaxUploads), snap);
  else if (!s.KaraokeOf.empty())
    rescueVersion(id, s);
  else
    findAnotherUpload(id, root, s);
}

// Takes the versions already ranked for the song, leaves out those tried, and lets FirstPlayable
// pick from the rest in a task. The lists are read here, before the task starts, since they belong
// to the work queue.
void Songs::rescueVersion(const std::string& id, const wire::PlaybackState& s) {
  const std::string song = s.KaraokeOf;
  const std::set<std::string>& tried = app.play.triedBySong[rootOf(song)];
  std::vector<std::string> candidates;
  for (const std::string& v : app.play.versionRanked[song])
    if (!tried.count(v) && v != id) candidates.push_back(v);
  auto probe = std::make_shared<budgetedProbe>(appProbe(), lookBudgetMade());
  // The state is captured by value, as the caller's snapshot is gone by the time the task runs.
  // gen is captured now so that rescueStillDue can tell whether the party has changed since.
  app.task("a karaoke version look-up", [this, id, s, candidates, probe, book = app.play.book,
                                         gen = app.play.gen] {
    int index = -1;
    try {
      index = playable::FirstPlayable(candidates, probe, book, kLookUpParallel, kLookUpMaxChecks, kLookUpBatchWaitMs);
    } catch (const std::exception&) {
      // A look-up that throws ends like one that found no playable version, so the answer is still
      // posted and the song is not left stuck.
      index = -1;
    }
    app.post([this, id, s, candidates, index, gen] {
      const std::optional<karSnapshot> now = rescueStillDue(gen, id);
      if (!now) return;
      const std::string& song = s.KaraokeOf;
      std::shared_ptr<const wire::KaraokeState> kar = app.karShared.load();
      // Karaoke may have been switched off during the look-up; then no version is wanted and the
      // song itself is loaded.
      if (!kar || !kar->On) {
        now->host->DjLoad(song, s.Title);
        return;
      }
      if (index < 0 || index >= static_cast<int>(candidates.size())) {
        // The empty entry records that the song has no version that plays, as opposed to a song
        // that has no entry yet.
        app.kar.versionCache[song] = "";
        app.rec->Note("PARTY",
                      "▶ no karaoke version of " + song + " plays in apps — the song itself plays");
        app.karToast("KAR_NO_VERSION", "");
        // Recorded first: otherwise the load would bring the failed version back.
        now->host->SetKaraokeVersion(song, "", "");
        now->host->DjLoad(song, s.Title);
        return;
      }
      const std::string& v = candidates[index];
      app.kar.versionCache[song] = v;
      // count is asked first so that reading a missing title does not add an empty entry to the
      // map.
      const std::string t = app.play.versionTitles.count(v) ? app.play.versionTitles[v] : "";
      if (!t.empty()) noteSourceTitle(v, t);
      app.rec->Note("PARTY", "▶ the next karaoke version of " + song + " that plays: " + v +
                                 (t.empty() ? "" : " — " + wire::Text(t, 60)));
      now->host->SwapKaraokeVersion(song, v, t, s.Title);
    });
  });
}

// Searches by the song's title, then by the title with "lyrics" added, and takes the first ranked
// upload that plays. All maps are read before the task starts; the task works on copies and posts
// one outcome back, either a replacement to load or a reason to skip.
void Songs::findAnotherUpload(const std::string& id, const std::string& root,
                              const wire::PlaybackState& s) {
  std::string title = s.Title.empty() ? app.titles.get(id) : s.Title;
  // Leaves out everything known to be this song already: the failing id, the root, each upload
  // tried, and each replacement recorded for the root. Otherwise the search could offer a failed
  // upload again.
  std::set<std::string> exclude = {id, root};
  for (const std::string& t : app.play.triedBySong[root])
    exclude.insert(t);
  for (const auto& [alt, of] : app.play.altOf)
    if (of == root) exclude.insert(alt);
  auto probe = std::make_shared<budgetedProbe>(appProbe(), lookBudgetMade());
  app.task("a rescue look-up", [this, id, root, title, exclude, probe, book = app.play.book,
                                search = searchYouTube.Load(), gen = app.play.gen]() mutable {
    lookOutcome out;
    out.title = title;
    try {
      // Without a usable title, the id itself is searched and the title taken from the hit with
      // that id. A hit whose title equals its id is passed over, because parseBlocks fills in the
      // id when it found no title.
      if (karaoke::SongQuery(out.title).empty()) {
        searchOutcome byId = search(id, 5, "");
        out.title.clear();
        for (const Hit& h : byId.hits)
          if (h.VideoId == id && !h.Title.empty() && h.Title != id) {
            out.title = h.Title;
            break;
          }
      }
      const std::string q = karaoke::SongQuery(out.title);
      int ranked = 0, bad = 0;
      if (q.empty()) out.why = "it has no title to search for";
      for (const std::string& query : {q, q + " lyrics"}) {
        if (q.empty()) break;
        searchOutcome hits = search(query, 15, "");
        if (!hits.error.empty()) {
          out.why = "the search failed: " + hits.error;
          break;
        }
        const std::vector<karaoke::Candidate> cands = candidatesOf(hits.hits);
        int64_t sec = karaoke::SongRefSeconds(cands, id);
        // The length used for ranking comes from the failing upload if the hits contain it, and
        // otherwise from the root.
        if (sec <= 0 && !root.empty()) sec = karaoke::SongRefSeconds(cands, root);
        const std::vector<karaoke::Candidate> list =
            karaoke::SongRanked(id, out.title, sec, cands, exclude);
        const std::vector<std::string> ids = idsOf(list);
        const int i =
            playable::FirstPlayable(ids, probe, book, kLookUpParallel, kLookUpMaxChecks, kLookUpBatchWaitMs);
        // Counted after FirstPlayable so that verdicts from its checks are included; the number is
        // only used in the reason text.
        for (const std::string& k : ids)
          bad += book->Bad(k) ? 1 : 0;
        if (i >= 0) {
          out.found = list[i].VideoId;
          out.foundTitle = list[i].Title;
          break;
        }
        // Keeps the "lyrics" query from ranking and checking the same uploads again, and ranked
        // from counting them twice.
        for (const std::string& k : ids)
          exclude.insert(k);
        ranked += static_cast<int>(ids.size());
      }
      // An earlier reason, such as a failed search, is kept. Otherwise 6 candidates with 4
      // refusals read "6 other upload(s), 4 refuse to play in apps".
      if (out.found.empty() && out.why.empty())
        out.why = ranked > 0
                      ? fmt::format("{} other upload(s), {} refuse to play in apps", ranked, bad)
                      : "no other upload of it";
    } catch (const std::exception& e) {
      // found may have been set before the exception; clearing it makes the posted part take the
      // skip path.
      out.found.clear();
      out.why = std::string("the search failed: ") + e.what();
    }
    app.post([this, id, root, out, gen] {
      const std::optional<karSnapshot> due = rescueStillDue(gen, id);
      if (!due) return;
      const karSnapshot& snap = *due;
      if (out.found.empty()) {
        skipUnplayable(out.why, snap);
        return;
      }
      // Points straight at the root, so if this upload fails as well, its failure counts against
      // the same song.
      app.play.altOf[out.found] = root;
      if (!out.foundTitle.empty()) noteSourceTitle(out.found, out.foundTitle);
      app.rec->Note("PARTY",
                    "▶ " + wire::Text(out.title, 50) + " plays as " + out.found +
                        (out.foundTitle.empty() ? "" : " — " + wire::Text(out.foundTitle, 60)) +
                        " (" + id + " refuses embedding)");
      snap.host->Announce("▶ " + wire::Text(out.title, 60) + " · " +
                          hostWords("PLAY_OTHER_UPLOAD"));
      // The other upload plays under the song's own title.
      snap.host->DjLoad(out.found, out.title);
    });
  });
}

// Announces the skip, then moves to the next queued item or, with an empty queue, pauses and hands
// over to maybeAutoDj. The name shown is the title, else the film title for a "u:" id of at most
// 400 bytes, else the id.
void Songs::skipUnplayable(const std::string& why, const karSnapshot& snap) {
  if (snap.role != 1 || !snap.host) return;
  const wire::PlaybackState& s = snap.state;
  std::string name = s.Title;
  if (name.empty() && s.VideoId.rfind("u:", 0) == 0 && s.VideoId.size() <= 400)
    if (auto film = wire::FilmFor(s.VideoId)) name = std::string(film->title);
  if (name.empty()) name = s.VideoId;
  app.rec->Note("WARN", "⏭ " + wire::Text(name, 60) + " skipped: " + why);
  snap.host->Announce("⏭ " + wire::Text(name, 60) + " · " + hostWords("PLAY_SKIPPED"));
  if (!snap.host->Queue().empty()) {
    snap.host->QueueNext();
    return;
  }
  snap.host->DjPause();
  // Seq is read from the host after the pause, not from the snapshot, which still holds the state
  // before it; s is passed as the song that was skipped.
  maybeAutoDj(true, snap.host->State().Seq, s);
}

// Looks for a playable upload for a song still waiting in the queue and swaps it in place. Unlike
// a rescue it makes one search, does not touch the failure count, and skips nothing if it finds no
// replacement.
void Songs::replaceQueued(const std::string& id, const karSnapshot& snap) {
  // The replacing set allows one look-up per id at a time; the posted answer takes the id out
  // again.
  if (snap.role != 1 || !snap.host || app.play.replacing.count(id)) return;
  std::string title;
  bool queued = false;
  for (const wire::QueueItem& it : snap.queue)
    if (it.VideoId == id) {
      title = it.Title;
      queued = true;
      break;
    }
  if (!queued) title = app.titles.get(id);
  const std::string q = karaoke::SongQuery(title);
  // Leaves before the id is marked, since without a task nothing would remove the mark.
  if (q.empty()) return;
  app.play.replacing.insert(id);
  auto probe = std::make_shared<budgetedProbe>(appProbe(), lookBudgetMade());
  app.task("a queued song's look-up", [this, id, title, q, probe, book = app.play.book,
                                       search = searchYouTube.Load(), gen = app.play.gen] {
    std::string found, foundTitle;
    try {
      searchOutcome hits = search(q, 15, "");
      if (hits.error.empty()) {
        const std::vector<karaoke::Candidate> cands = candidatesOf(hits.hits);
        std::set<std::string> exclude;
        // Uploads the book already knows as bad are dropped before ranking, so no checks are spent
        // on them.
        for (const karaoke::Candidate& c : cands)
          if (book->Bad(c.VideoId)) exclude.insert(c.VideoId);
        const std::vector<karaoke::Candidate> list =
            karaoke::SongRanked(id, title, karaoke::SongRefSeconds(cands, id), cands, exclude);
        const int i =
            playable::FirstPlayable(idsOf(list), probe, book, kLookUpParallel, kLookUpMaxChecks, kLookUpBatchWaitMs);
        if (i >= 0) {
          found = list[i].VideoId;
          foundTitle = list[i].Title;
        }
      }
    } catch (const std::exception&) {
      found.clear();
    }
    app.post([this, id, title, found, foundTitle, gen] {
      // Tested before the erase, so a late answer from an earlier party leaves the current party's
      // marks alone.
      if (gen != app.play.gen) return;
      app.play.replacing.erase(id);
      const karSnapshot snap = app.karSnap();
      if (snap.role != 1 || !snap.host) return;
      if (found.empty()) {
        app.play.noAltUntil[id] = app.now() + kNoAltWaitMs;
        app.rec->Note("PARTY", "▶ queued " + id + " (" + wire::Text(title, 50) +
                                   ") refuses embedding and no other upload plays — it will be "
                                   "skipped when it comes up");
        return;
      }
      // The queued id may itself be a replacement, so its root is stored: if B stands for A and C
      // now replaces B, altOf[C] is A.
      app.play.altOf[found] = rootOf(id);
      if (!foundTitle.empty()) noteSourceTitle(found, foundTitle);
      const int n = snap.host->QueueSwap(id, found);
      app.rec->Note("PARTY",
                    fmt::format("▶ queued {}: {} refuses embedding — {} item(s) now play {}",
                                wire::Text(title, 50), id, n, found) +
                        (foundTitle.empty() ? "" : " — " + wire::Text(foundTitle, 60)));
    });
  });
}

}  // namespace palimbrosa::app
