// Open films: the catalogue handed to the page, and what a film that will not open means. The
// page reloads a film that stalls by itself; a member stays silent for a film it cannot open;
// the host gives its own player 10 s and then skips the film for everyone. All of it runs on the
// karaoke work queue; the watchdog only posts to it.
#include <fmt/format.h>

#include "app/app.h"
#include "app/songs/songs.h"
#include "wire/guard.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

constexpr int64_t kFilmWatchdogMs = 10'000;
constexpr int kFilmCode = 100;  // the file did not open
const char* const kNotOpened = "its file did not open — missing, or its source not answering";

}  // namespace

void filmRun::reset() {
  if (timer) timer->Stop();
  timer.reset();
  failSeq = playedSeq = -1;
  failId.clear();
  playedId.clear();
}

void Songs::emitFilms() {
  wire::List list;
  for (int i = 0; i < wire::FilmCount(); i++) {
    const wire::Film& f = wire::FilmAt(i);
    wire::Object row{
        {"id", f.id}, {"title", std::string(f.title)}, {"year", f.year}, {"since", f.since}};
    if (wire::FilmIsAnim(i)) row["anim"] = true;
    list.emplace_back(std::move(row));
  }
  app.emit({{"m", "films"}, {"list", std::move(list)}});
}

std::string Songs::filmName(const wire::PlaybackState& s) {
  if (auto film = wire::FilmFor(s.VideoId); film && !film->title.empty())
    return "the film " + std::string(film->title);
  if (!s.Title.empty()) return "the film " + wire::Text(s.Title, 40);
  return "the film";
}

void Songs::filmPlayed(const std::string& id) {
  const karSnapshot snap = app.karSnap();
  if (!wire::IsFilmId(id) || id != snap.state.VideoId) return;
  app.play.film.playedSeq = snap.state.Seq;
  app.play.film.playedId = id;
}

bool Songs::filmFailed(int code, const std::string& id) {
  const karSnapshot snap = app.karSnap();
  const wire::PlaybackState& s = snap.state;
  if (!snap.inParty || !s.HasMedia() || s.IsFile() || !wire::IsFilmId(s.VideoId)) return false;
  if (!id.empty() && id != s.VideoId) {
    app.rec->Note("PARTY", fmt::format("🎬 a late player error {} about another film (the party now "
                                       "plays {}) — ignored",
                                       code, wire::Text(s.Title, 40)));
    return true;
  }
  filmRun& f = app.play.film;
  if (code != kFilmCode) {
    app.rec->Note("PARTY", "🎬 this PC's player: " + filmName(s) + " (" +
                               (code == -1 ? std::string("not started in 8 s")
                                           : "error " + std::to_string(code)) +
                               ") — its page loads it again");
    return true;
  }
  if (snap.role == 1 && snap.host) {
    if (f.playedSeq == s.Seq && f.playedId == s.VideoId) {
      // A film that played once is not skipped for a later loss.
      app.rec->Note("PARTY", "🎬 this PC's player lost " + filmName(s) + " (" + kNotOpened +
                                 ") after playing it — its page loads it again");
      return true;
    }
    if (f.failSeq == s.Seq && f.failId == s.VideoId) return true;  // the watchdog runs
    f.failSeq = s.Seq;
    f.failId = s.VideoId;
    if (f.timer) f.timer->Stop();
    app.rec->Note("PARTY",
                  fmt::format("🎬 this PC's player could not open {} ({}) — skipped in {} s "
                              "if it still cannot",
                              filmName(s), kNotOpened, kFilmWatchdogMs / 1000));
    f.timer = app.timers().After(kFilmWatchdogMs,
                                 [this, gen = app.play.gen, seq = s.Seq, vid = s.VideoId] {
                                   app.post([this, gen, seq, vid] {
                                     if (gen == app.play.gen) filmCheck(seq, vid);
                                   });
                                 });
    return true;
  }
  app.rec->Note("PARTY", "🎬 this PC's player could not open " + filmName(s) + " (" + kNotOpened +
                             ") — silent for it");
  return true;
}

void Songs::filmCheck(int64_t seq, const std::string& id) {
  const karSnapshot snap = app.karSnap();
  const wire::PlaybackState& s = snap.state;
  if (snap.role != 1 || !snap.host || !snap.inParty) return;
  if (s.Seq != seq || s.VideoId != id || !s.Playing) return;
  if (app.play.film.playedSeq == seq && app.play.film.playedId == id)
    return;  // it started meanwhile
  skipUnplayable(
      fmt::format("this PC's player could not open the film in {} s", kFilmWatchdogMs / 1000), snap);
}

}  // namespace palimbrosa::app
