// This PC's ear against the others': its own last windows, the verdicts for the choice of the
// reference ear, the note when this PC is passed over as too faint, and the ears' note once a
// song on the host.
#include <fmt/format.h>

#include "app/app.h"
#include "app/listening/listening.h"

namespace palimbrosa::app {

namespace {
constexpr int64_t kEarsNoteAfterMs = 45000;
}  // namespace

// The window is stamped with this PC's local clock, read before app.mu is taken; refEars judges
// these windows by that same clock while this PC is not the host.
void Listening::anchorNoteEar(double live) {
  const int64_t t = app.now();
  std::lock_guard lock(app.mu);
  livesync::EarKeep(app.anc.ears, {t, live});
}

// On the host, the book is drawn from the host's windows: this PC's, and those of members neither
// out nor resting. On any other PC it holds this PC's own windows, so no other ear gets a verdict
// there.
livesync::EarVerdicts Listening::refEars(const std::string& me,
                                         const std::vector<wire::Member>& list) {
  std::vector<livesync::EarWin> own;
  int64_t t = app.now();
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    own = app.anc.ears;
    if (app.role == 1) h = app.host;
  }
  livesync::EarBook set;
  if (h) {
    const livesync::EarBook all = h->EarWins();
    // The host's windows are judged at the host's time, so t is replaced together with the book.
    t = h->now();
    auto take = [&](const std::string& id) {
      if (auto it = all.find(id); it != all.end()) set[id] = it->second;
    };
    take(me);
    for (const wire::Member& m : list)
      if (m.Id != me && !m.Out && !m.Rest) take(m.Id);
  }
  // An empty own list adds no entry; callers then find no verdict for me and fall back to a
  // default EarVerdict.
  if (set.find(me) == set.end() && !own.empty()) set[me] = own;
  return livesync::EarJudge(set, t);
}

// Called at the end of each choice in liveRef. It stores refKind, which liveRef reads next time to
// hold a faint ear to a stricter bar, and logs only the step into "self", not each repeat of it.
void Listening::refSaid(const std::string& me, const std::string& chosen, bool ready, bool faint,
                        const livesync::EarVerdicts& v) {
  // An ear that is not ready leaves refKind as it was, so a spell without a microphone neither
  // clears the state nor causes a second note.
  if (!ready) return;
  const std::string kind = !chosen.empty() && chosen != me && faint ? "self" : "";
  std::string old;
  {
    std::lock_guard lock(app.mu);
    old = app.anc.refKind;
    app.anc.refKind = kind;
  }
  if (kind != "self" || old == "self") return;
  livesync::EarVerdict mine;
  if (auto it = v.find(me); it != v.end()) mine = it->second;
  app.rec->Note(
      "SYNC", fmt::format("🎧 this PC's ear hears the music much more faintly than {}'s (liveliness "
                          "{:.2f} against {:.2f}, the medians of their last windows; a reference "
                          "needs at least {:.0f} % of the liveliest ear's) — the rounds line it up "
                          "to {}",
                          app.memberName(mine.BestID), mine.Median, mine.Best, 50.0,
                          app.memberName(chosen)));
}

// Runs with every liveRef call. The 45 seconds count from the first call that saw the new song
// key, not from the song's start.
void Listening::earsSaid(const std::string& me, const livesync::EarVerdicts& v) {
  const int64_t t = app.now();
  bool due = false;
  {
    std::lock_guard lock(app.mu);
    const std::string key = app.state.VideoId + app.state.FileId;
    if (key != app.anc.earsSong) {
      app.anc.earsSong = key;
      app.anc.earsSince = t;
      app.anc.earsDone = false;
    }
    due = app.role == 1 && app.host && !key.empty() && !app.anc.earsDone &&
          t - app.anc.earsSince >= kEarsNoteAfterMs;
  }
  if (!due) return;
  std::vector<std::string> ids;
  if (auto it = v.find(me); it != v.end() && it->second.N > 2) ids.push_back(me);
  for (const auto& [id, verdict] : v)
    if (id != me && verdict.N > 2) ids.push_back(id);
  // With fewer than two ears of three or more windows there is nothing to compare; earsDone stays
  // false, so a later call tries again.
  if (ids.size() < 2) return;
  std::string text;
  for (const std::string& id : ids) {
    const livesync::EarVerdict& e = v.at(id);
    if (!text.empty()) text += " · ";
    text += fmt::format("{} {:.2f} ({})", id == me ? std::string("this PC") : app.memberName(id),
                        e.Median, e.N);
    if (e.Faint) text += " faint";
  }
  {
    std::lock_guard lock(app.mu);
    app.anc.earsDone = true;
  }
  app.rec->Note("SYNC",
                "🎧 the ears this song (the medians of their last windows; faint = under half the "
                "liveliest other): " +
                    text);
}

}  // namespace palimbrosa::app
