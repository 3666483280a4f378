// The auto-mix planner: kicks that coalesce into one pending run, the run itself, the setting
// aside of a song a person mixes by hand, the host's mix reports and the deck's moves, and the
// one-message-per-situation log and page words ("djAuto").
#include "app/dj/automix.h"

#include <fmt/format.h>

#include <cmath>

#include "app/app.h"
#include "app/dj/dj.h"
#include "app/timing/timing.h"
#include "party/timers.h"
#include "wire/codec.h"
#include "wire/guard.h"

namespace palimbrosa::app {
namespace {

// The bar the planner aims at lies at least this long plus one beat after the position now.
constexpr double kAutoAheadMs = 1350;
// A cut ends at least this long before the song's last sound.
constexpr double kAutoCutTailMs = 50;
// After a stage call the planner looks again this long after its end.
constexpr int64_t kAutoAfterStageMs = 60;
// While the devices still copy the next song it looks again this long after the host's wait.
constexpr int64_t kAutoAfterCopiesMs = 100;
constexpr int kAutoTitleUnits = 60;

// The planner divides by beatPer, so a grid without a positive beat length counts as no grid.
std::optional<djGrid> usable(std::optional<djGrid> g) {
  if (g && g->grid && g->beatPer > 0 && g->durMs > 0) return g;
  return std::nullopt;
}

}  // namespace

// Both the queue item and the sequence number must match the record; this is how a plan tells its
// own mix from one armed by hand.
bool djAutoRun::mine(bool armed, const std::string& qid, int64_t seq) {
  std::lock_guard lock(mu);
  return armed && !armedQid.empty() && armedQid == qid && armedSeq == seq;
}

// The caller holds mu.
void djAutoRun::forgetLocked() {
  armedFile.clear();
  armedSeq = 0;
  armedQid.clear();
  armedStyle.clear();
  armedBeats = 0;
}

void djAutoRun::forget() {
  std::lock_guard lock(mu);
  forgetLocked();
}

// Clears the message memory too, so a line already told for this song can be told again.
void djAutoRun::asideOff() {
  std::lock_guard lock(mu);
  asideFile.clear();
  asidePlay = 0;
  said.clear();
  saidFor.clear();
}

// Picks the last bar line that still leaves tailBeats beats before the end. With beatMs 500,
// beatPer 500, an end of 200000 and 8 tail beats, latest is 196000, k is 97 and the bar is 194500,
// good while posMs is at most 192650. From there to 196150 the answer is ok with bar 0, and later
// it is not ok.
djAutoAim djAutoTarget(const djGrid& g, int64_t posMs, double tailBeats) {
  // The last sound is used only when it lies inside the song; otherwise the song's length is the
  // end.
  const int64_t end = g.lastMs > 0 && g.lastMs <= g.durMs ? g.lastMs : g.durMs;
  const double latest = tailBeats > 0 ? static_cast<double>(end) - tailBeats * g.beatPer
                                      : static_cast<double>(end) - kAutoCutTailMs;
  const double barLen = 4 * g.beatPer;
  const double k = std::floor((latest - static_cast<double>(g.beatMs)) / barLen);
  const int64_t bar = k >= 1 ? g.beatMs + std::llround(k * barLen) : 0;
  const auto pos = static_cast<double>(posMs);
  if (bar > 0 && static_cast<double>(bar) >= pos + kAutoAheadMs + g.beatPer)
    return {bar, end, true};
  // Not even one beat and one bar are left.
  if (static_cast<double>(end) < pos + kAutoAheadMs + 5 * g.beatPer) return {0, end, false};
  return {0, end, true};
}

std::string fmtMs(int64_t ms) {
  // Rounds to the nearest second, so 59500 gives 1:00; a negative time gives 0:00.
  const int64_t s = ms < 0 ? 0 : (ms + 500) / 1000;
  return fmt::format("{}:{:02d}", s / 60, s % 60);
}

std::string djFloorText(const std::string& word) {
  if (word == "stage") return "a stage call counts down";
  if (word == "speech") return "a speech has the floor";
  return "karaoke has the floor";
}

// Keeps one pending run, the earliest asked for. With a run due at 5000, a kick for 3000 replaces
// it and a kick for 7000 is dropped.
void Dj::djAutoKickIn(int64_t ms, const std::string& reason) {
  djKickSeen(ms, reason);
  const int64_t due = app.now() + ms;
  std::lock_guard lock(djAuto.mu);
  // The pending run keeps its own reason when it comes no later.
  if (djAuto.t && djAuto.due <= due) return;
  if (djAuto.t) djAuto.t->Stop();
  // Stopping a timer may come too late; the new number makes a run that is already on its way give
  // up in djAutoFire.
  const int64_t gen = ++djAuto.gen;
  djAuto.due = due;
  djAuto.t = app.timers().After(ms, [this, gen, reason] { djAutoFire(gen, reason); });
}

void Dj::djAutoFire(int64_t gen, const std::string& reason) {
  {
    std::lock_guard lock(djAuto.mu);
    if (gen != djAuto.gen) return;
    // Emptied before planning, so that a kick during the plan, including the plan's own, sets a
    // new timer.
    djAuto.t.reset();
  }
  if (app.stop.stop_requested()) return;
  // One plan at a time. mu is free again by now, since the plan takes it for short stretches
  // itself.
  std::lock_guard run(djAuto.runMu);
  app.guarded("the auto-mix", [&] { djAutoPlan(reason); });
}

void Dj::asideOff() {
  djAsideSeen();
  djAuto.asideOff();
}

bool Dj::djAutoOn() {
  return djInit().optsNow().AutoMix;
}

// Works from a snapshot of the host's state. It first settles what became of the mix it armed
// earlier, then goes through the reasons to stand back, and only then aims and arms. Each early
// return leaves the next attempt to a later kick.
void Dj::djAutoPlan(const std::string& reason) {
  djAutoRun& a = djAuto;
  std::shared_ptr<party::Host> h;
  {
    // The shared pointer keeps the host alive after the lock is released.
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  const djOpts opts = djInit().optsNow();
  if (!h) {
    a.forget();
    return;
  }
  const wire::PlaybackState st = h->State();
  const int64_t plays = h->DjPlays();
  {
    // Each song starts with a clean message memory.
    std::lock_guard lock(a.mu);
    // The play count makes a second play of the same file a new song.
    const std::string song = st.FileId + "|" + std::to_string(plays);
    if (song != a.saidFor) {
      a.said.clear();
      a.saidFor = song;
    }
  }
  const party::Host::MixArmedNow armed = h->MixArmed();
  const bool mine = a.mine(armed.armed, armed.qid, armed.seq);
  if (!opts.AutoMix) {
    if (mine) {
      h->DjMixCancel();
      djAutoSay("off", "off", "🤖 auto-mix off — its mix is let go");
    }
    a.forget();
    // Switching the setting off also ends the setting aside, so switching it on again may plan in
    // this same song.
    a.asideOff();
    return;
  }

  bool aside = false;
  std::string armedFile;
  int64_t armedSeq = 0;
  {
    std::lock_guard lock(a.mu);
    aside = a.asideFile == st.FileId && a.asidePlay == plays;
    armedFile = a.armedFile;
    armedSeq = a.armedSeq;
  }
  // The host let the planner's mix go, or another mix replaced it.
  if (!armedFile.empty() && !mine) {
    a.forget();
    // Explained only while the same song is on and its state has a new Seq; a mix lost in another
    // way is forgotten silently.
    if (armedFile == st.FileId && st.Seq != armedSeq) {
      const std::string song = st.FileId + "|" + std::to_string(st.Seq);
      if (st.Playing) {
        djAutoSay("moved|" + song, "moved",
                  "🤖 auto-mix: the DJ moved the song — its mix was let go; it plans again");
      } else {
        djAutoSay("paused|" + song, "paused",
                  "🤖 auto-mix: the song paused — its mix was let go");
      }
    }
  }
  // Stands back: a mix it armed is let go.
  const auto standBack = [&] {
    if (mine) h->DjMixCancel();
    a.forget();
  };
  // An empty holder means the host has the deck, as does the host's own id.
  if (const std::string holder = h->DjId(); !holder.empty() && holder != h->HostId()) {
    standBack();
    djAutoSay("deck|" + holder, "deck",
              "🤖 auto-mix: the deck is with another DJ — it waits for the deck to come back");
    return;
  }
  if (djcIsOpen()) {
    standBack();
    djAutoSay("console", "console",
              "🤖 auto-mix: the DJ console is open — the DJ mixes by hand; it plans again when "
              "the console closes");
    return;
  }
  if (const std::string floor = h->MixFloorWhy(); !floor.empty()) {
    standBack();
    djAutoSayWith("floor|" + floor, "floor",
                  "🤖 auto-mix: " + djFloorText(floor) + " — no mix until it ends",
                  {{"floor", floor}});
    // A stage call carries its end, so the planner can wake itself: with an end at 12000 and the
    // host clock at 9000 it looks again in 3060 ms.
    if (floor == "stage") {
      if (std::shared_ptr<const wire::KarStage> call = h->stageNow())
        djAutoKickIn(call->EndHostMs - app.timing().hostNowMs() + kAutoAfterStageMs,
                     "the stage call's end");
    }
    return;
  }
  if (!st.IsFile() || !st.Playing || aside) return;
  // An armed mix that is not the planner's was made by hand; the song is set aside for the rest of
  // this play.
  if (armed.armed && !mine) {
    djAutoAside(st.FileId, plays, "the DJ mixes this song by hand");
    return;
  }

  const std::vector<wire::QueueItem> q = h->Queue();
  if (q.empty() || !q.front().IsFileItem()) {
    if (mine) {
      standBack();
      djAutoSay("nohead|" + st.FileId, "nohead",
                "🤖 auto-mix: the next song is no party file any more — its mix is let go");
    }
    return;
  }
  const wire::QueueItem& next = q.front();
  const std::string style = styleOrFade(opts.XStyle);
  const auto beats = static_cast<double>(beatsOrEight(opts.XBeats));
  if (mine) {
    std::string qid, armedStyle;
    double armedBeats = 0;
    {
      std::lock_guard lock(a.mu);
      qid = a.armedQid;
      armedStyle = a.armedStyle;
      armedBeats = a.armedBeats;
    }
    if (qid == next.Qid) {
      // The armed mix already fits the queue and the settings, so repeated kicks change nothing.
      if (armedStyle == style && armedBeats == beats) return;
      // The host replaces the armed mix when it arms again below.
      djAutoSay(
          fmt::format("xfade|{}|{}|{}", style, beats, armed.seq), "xfade",
          fmt::format("🤖 auto-mix: the DJ chose {} over {} beats — its mix is armed again "
                      "with it",
                      style, beats));
    } else {
      // Planning goes on below with the new head in this same run.
      standBack();
      djAutoSay(
          "head|" + qid, "head",
          "🤖 auto-mix: the queue's next song changed — its mix is let go; it plans again");
    }
  }

  const std::optional<djGrid> out = usable(djGridOf(st.FileId));
  const std::optional<djGrid> in = usable(djGridOf(next.FileId));
  if (!out || !in) {
    djAutoSay("grids|" + st.FileId + "|" + next.FileId, "grids",
              "🤖 auto-mix: waits for both songs' beat grids (the page measures them)");
    return;
  }
  const int64_t now = app.timing().hostNowMs();
  // PosMs is the position at AnchorMs: 30000 at anchor 1000 gives 34000 when the host clock shows
  // 5000. Before the anchor the song has not moved yet.
  const int64_t pos = now > st.AnchorMs ? st.PosMs + (now - st.AnchorMs) : st.PosMs;
  // A cut needs no beats of the old song after the bar, so it passes 0 and only the short cut tail
  // is kept.
  const djAutoAim aim = djAutoTarget(*out, pos, style == "cut" ? 0 : beats);
  const std::string late =
      "🤖 auto-mix: no bar line left before this song's last sound — it ends as it is";
  if (!aim.ok) {
    djAutoSay("late|" + st.FileId, "late", late);
    return;
  }
  // While this is set, djAutoOnMix answers true to a report of an armed mix, which marks it as the
  // planner's own.
  a.arming.store(true);
  // Tempos are passed in beats per minute: a beatPer of 500 gives 120.
  const party::MixArm arm =
      h->DjMixNextWith(static_cast<double>(out->beatMs), 60000 / out->beatPer,
                       static_cast<double>(aim.end), static_cast<double>(in->beatMs),
                       60000 / in->beatPer, style, beats, static_cast<double>(aim.bar));
  a.arming.store(false);
  if (arm.ok) {
    {
      std::lock_guard lock(a.mu);
      // This record is what mine and the next plan compare the host's mix with.
      a.armedFile = st.FileId;
      a.armedSeq = st.Seq;
      a.armedQid = next.Qid;
      a.armedStyle = style;
      a.armedBeats = beats;
    }
    // The bar's number in the song as the party will play it.
    const auto atBar = static_cast<double>(st.PosMs + (arm.barAt - st.AnchorMs) - out->beatMs);
    // Bars count from 1 at the grid's first beat. With beatPer 500, an atBar of 34000 is 17 bars
    // of 2000 ms, so this is bar 18.
    const int64_t barNo = std::llround(atBar / (4 * out->beatPer)) + 1;
    const int64_t inMs = arm.barAt - now;
    djAutoSay(
        fmt::format("armed|{}|{}|{}|{}|{}|{}", st.FileId, st.Seq, next.Qid, arm.barAt, style,
                    beats),
        "armed",
        fmt::format("🤖 auto-mix ({}): {} comes in on bar {} of this song, in {} — {} over {} "
                    "beats (the cut {} ms before)",
                    reason, wire::Quote(wire::Text(next.Title, kAutoTitleUnits)), barNo,
                    fmtMs(inMs), style, beats, arm.barAt - arm.pubAt),
        inMs);
    return;
  }
  // The wait is told in whole seconds rounded up, 1200 ms as 2 s, and the plan is tried again
  // shortly after it.
  if (arm.waitMs >= 1) {
    djAutoSay("wait|" + next.Qid, "wait",
              fmt::format("🤖 auto-mix: waits {} s for the devices' copies of the next song",
                          (arm.waitMs + 999) / 1000),
              arm.waitMs);
    djAutoKickIn(arm.waitMs + kAutoAfterCopiesMs, "the next song's copies");
    return;
  }
  // Neither armed nor told to wait, the song is treated as having no bar left.
  djAutoSay("late|" + st.FileId, "late", late);
}

// The mark is set even when auto-mix is off, but the line is told only when it is on and this play
// was not marked before. The planner's record is dropped without cancelling the host's mix.
void Dj::djAutoAside(const std::string& fileId, int64_t plays, const std::string& why) {
  bool was = false;
  {
    std::lock_guard lock(djAuto.mu);
    was = djAuto.asideFile == fileId && djAuto.asidePlay == plays;
    djAuto.asideFile = fileId;
    djAuto.asidePlay = plays;
    djAuto.forgetLocked();
  }
  if (was || fileId.empty() || !djAutoOn()) return;
  djAutoSay(fmt::format("aside|{}|{}", fileId, plays), "aside",
            "🤖 auto-mix: " + why + " — no auto-mix in this song");
}

// For an armed mix, answers whether the planner is arming it right now; for one that ended,
// whether the planner had a mix on record.
bool Dj::djAutoOnMix(bool armed, int64_t pubAt, int64_t barAt) {
  if (armed) return djAuto.arming.load();
  bool had = false;
  bool fired = false;
  {
    std::lock_guard lock(djAuto.mu);
    had = !djAuto.armedQid.empty();
    // A bar time means the mix came in, so the record is done with. Without one it stays, and the
    // kicked plan uses it to tell whether the song moved or paused.
    if (had && barAt > 0) {
      djAuto.forgetLocked();
      fired = true;
    }
  }
  if (fired) {
    djAutoSay(
        fmt::format("in|{}", barAt), "in",
        fmt::format("🤖 auto-mix: the next song is in — its first beat on the bar line, {} "
                    "ms after the cut",
                    barAt - pubAt));
  }
  djAutoKickIn(kDjAutoKickMs, "the mix");
  return had;
}

void Dj::djDeckMoved(const std::string& previous, const std::string& now) {
  const std::string me = app.ownId();
  std::shared_ptr<party::Host> h;
  {
    std::lock_guard lock(app.mu);
    if (app.role == 1) h = app.host;
  }
  if (!h) return;
  const bool toMe = now.empty() || now == me;
  // Lets go of whatever mix is armed, by the planner or by hand, once the deck really changes to
  // someone else.
  if (!toMe && now != previous && h->MixArmed().armed) {
    h->DjMixCancel();
    app.rec->Note(
        "PARTY",
        "🎛 the deck went to another DJ — the mix this PC had armed is let go (the new "
        "DJ's hand now)");
  }
  // Runs for a deck coming back as well, which is when a planner that stood back can start again.
  djAutoKickIn(kDjAutoKickMs, "the deck");
}

void Dj::djAutoSay(const std::string& key, const std::string& at, const std::string& line,
                   std::optional<int64_t> inMs) {
  wire::Object extra;
  if (inMs) extra["inMs"] = *inMs;
  djAutoSayWith(key, at, line, extra);
}

// Compares with the last message only, so a situation that returns after another one is told
// again. The key is checked and stored under one lock, so two threads cannot both tell the same
// line.
void Dj::djAutoSayWith(const std::string& key, const std::string& at, const std::string& line,
                       const wire::Object& extra) {
  {
    std::lock_guard lock(djAuto.mu);
    if (key == djAuto.said) return;
    djAuto.said = key;
  }
  if (app.rec) app.rec->Note("PARTY", line);
  // The extras go in first, so they cannot replace m or at.
  wire::Object m = extra;
  m["m"] = "djAuto";
  m["at"] = at;
  app.emit(m);
}

}  // namespace palimbrosa::app
