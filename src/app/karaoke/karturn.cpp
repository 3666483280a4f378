// While somebody sings, the rounds may move this PC's tune for the singer's voice; those moves are
// not its timing for music. A snapshot taken when a singer comes on is put back when the turn is
// over: at once on the host, 3 s later on a member, where a put-back by the host's desk in that
// time wins over the snapshot's tune, and a sound path changed during the turn keeps its own.
#include <fmt/format.h>

#include "app/app.h"
#include "app/karaoke/karaoke.h"
#include "app/timing/clock.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {

namespace {

bool singerOn(const wire::KaraokeState* k) {
  return k && k->On && !k->SingerId.empty();
}

std::string anchorValue(const livesync::AnchorSnap& snap) {
  return snap.IsSet() ? fmt::format("{} ms", snap.Ms()) : "none";
}

}  // namespace

void Karaoke::anchorKaraoke(const wire::KaraokeState* before, const wire::KaraokeState* after) {
  const bool was = singerOn(before), is = singerOn(after);
  if (was && !is) karTimingRestore();
  if (is && !was) karTimingSnapshot();
}

void Karaoke::karTimingSnapshot() {
  bool pendingTurn = false;
  {
    std::lock_guard lock(app.mu);
    pendingTurn = kt.snap && app.role != 1;
  }
  // A member still waiting to put the last turn back does so before the new turn is taken.
  if (pendingTurn) restoreOwnTiming(false);
  std::lock_guard lock(app.mu);
  kt.snap = app.anc.a.Snapshot();
  app.settings->Read([&](const SettingsFields& s) { kt.nudge = s.NudgeMs - app.anc.trim; });
  kt.fine = app.fine;
  kt.path = app.timing().tunePathLocked();
  karWaitEndLocked();
}

void Karaoke::karWaitEndLocked() {
  kt.gen++;
  if (kt.timer) kt.timer->Stop();
  kt.timer.reset();
  kt.pending = false;
  kt.deskBack = false;
  kt.beforeDesk = kNoMs;
}

void Karaoke::karTimingRestore() {
  int64_t snapFine = 0;
  bool hosting = false;
  {
    std::lock_guard lock(app.mu);
    if (!kt.snap) return;
    snapFine = kt.fine;
    hosting = app.role == 1;
  }
  restoreOwnFine(snapFine);
  if (hosting) {
    restoreOwnTiming(false);
    karTimingForget();
    return;
  }
  std::lock_guard lock(app.mu);
  karWaitEndLocked();
  kt.pending = true;
  kt.timer = app.timers().After(kKarRestoreMs, [this, gen = kt.gen] { karRestoreSelf(gen); });
}

void Karaoke::karRestoreSelf(int64_t gen) {
  bool held = false, inParty = false;
  {
    std::lock_guard lock(app.mu);
    if (gen != kt.gen) return;
    kt.timer.reset();
    kt.pending = false;
    held = kt.snap.has_value();
    inParty = app.role != 0;
  }
  if (!held) return;
  std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
  if (inParty && !singerOn(k.get())) restoreOwnTiming(false);
  karTimingForget();
}

void Karaoke::karTimingForget() {
  std::lock_guard lock(app.mu);
  kt.snap.reset();
  kt.path.clear();
  karWaitEndLocked();
}

void Karaoke::anchorDeskSet() {
  std::lock_guard lock(app.mu);
  if (app.role != 2 || !kt.pending) return;
  if (!kt.deskBack) app.settings->Read([&](const SettingsFields& s) { kt.beforeDesk = s.NudgeMs; });
  kt.deskBack = true;
}

void Karaoke::anchorKarTeardown() {
  bool held = false;
  int64_t snapFine = 0;
  {
    std::lock_guard lock(app.mu);
    held = kt.snap.has_value();
    snapFine = kt.fine;
    kt.deskBack = false;
  }
  if (held) {
    restoreOwnFine(snapFine);
    restoreOwnTiming(true);
  }
  karTimingForget();
}

void Karaoke::restoreOwnTiming(bool quiet) {
  std::unique_lock lock(app.mu);
  if (!kt.snap) return;
  const livesync::AnchorSnap snap = *kt.snap;
  const std::string cur = app.timing().tunePathLocked();
  int64_t nudge = 0;
  app.settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });

  if (cur != kt.path) {
    // The turn's tune belongs to the path it was taken on; this path keeps what it has now.
    const std::string oldPath = kt.path;
    const int64_t snapNudge = kt.nudge;
    if (!oldPath.empty())
      app.settings->Set(
          [&](SettingsFields& s) { fileRouteTune(s.RouteNudge, oldPath, snapNudge); });
    const bool deskForOld = kt.deskBack && kt.beforeDesk != kNoMs && kt.beforeDesk != nudge;
    const int64_t beforeDesk = kt.beforeDesk;
    kt.deskBack = false;
    lock.unlock();
    app.settings->Save();
    app.rec->Note("PARTY",
                  fmt::format("🎤 the turn is over — this PC's sound path changed during it "
                              "({} → {}): its timing stays with the new path, and the old "
                              "path's is back to {} ms",
                              shortRoute(oldPath), shortRoute(cur), snapNudge));
    if (deskForOld) {
      app.timing().applyTune(
          beforeDesk, TuneKind::placed,
          fmt::format("the desk's put-back was for the old sound path — this path's {} ms "
                      "kept",
                      beforeDesk),
          true);
    }
    return;
  }

  const bool anchorSame = app.anc.a.Same(snap);
  if (kt.deskBack) {
    // The host's desk put this PC back while it waited: its tune wins over the snapshot's.
    kt.deskBack = false;
    if (anchorSame) return;
    app.anc.a.Restore(snap);
    lock.unlock();
    app.timing().saveAnchor();
    app.rec->Note("PARTY",
                  "🎤 the turn is over — the host's desk put this PC back; its anchor is back "
                  "to " + anchorValue(snap));
    return;
  }
  const int64_t handset = nudge - app.anc.trim;
  const bool tuneSame = kt.nudge == handset;
  if (anchorSame && tuneSame) return;
  if (!anchorSame) app.anc.a.Restore(snap);
  if (tuneSame) {
    lock.unlock();
    app.timing().saveAnchor();
    app.rec->Note("PARTY",
                  "🎤 the turn is over — this PC's anchor is back to what it was before the "
                  "singing (" + anchorValue(snap) + ")");
    return;
  }
  const int64_t back = kt.nudge;
  app.timing().songTrimDropLocked();
  app.settings->Set([&](SettingsFields& s) {
    s.NudgeMs = back;
    s.NudgePath = cur;
  });
  const bool inParty = app.role != 0;
  lock.unlock();
  app.settings->Save();
  if (!anchorSame) app.timing().saveAnchor();
  app.rec->Note("PARTY",
                fmt::format("🎤 the turn is over — this PC's timing is back to {} ms, where it "
                            "was before the singing (it was moved to {} ms while somebody "
                            "sang: those moves were for the singer's voice)",
                            back, handset));
  if (!quiet) {
    app.noteKey("CAL_SINGING_OVER");
  }
  app.emit({{"m", "nudge"}, {"ms", back}});
  if (inParty) app.timing().sendOwnTune();
}

void Karaoke::restoreOwnFine(int64_t ms) {
  const int64_t v = party::RoundFine(ms);
  int64_t old = 0;
  bool inParty = false;
  {
    std::lock_guard lock(app.mu);
    if (v == app.fine) return;
    old = app.fine;
    app.fine = v;
    inParty = app.role != 0;
  }
  app.rec->Note("PARTY",
                fmt::format("🎤 the turn is over — the ear's fine-tune is back to {} ms ({} "
                            "during karaoke)",
                            plusMs(v), plusMs(old)));
  app.emit({{"m", "fine"}, {"ms", v}});
  if (inParty) app.timing().sendOwnTune();
}

void Karaoke::turnSnapDropLocked(int64_t ms, const livesync::AnchorSnap& snap) {
  if (kt.snap && kt.snap->IsSet() && kt.snap->Ms() == ms) kt.snap = snap;
}

}  // namespace palimbrosa::app
