// Song trims and the start carry. The tune is the handset tune plus the song trim: the part the
// rounds added for this song's start. Each new song takes the trim off; when the last songs of
// one kind all needed a start correction of one sign against one reference, half their median
// is carried into the next song of that kind. Every decision is said in words on SYNC.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {
namespace {

// The order in which the kinds are walked.
constexpr const char* kKinds[] = {"file", "youtube", "soundcloud", "film"};

// The sign is that of the correction, not of the error: a start that came early was held back, so
// its trim is negative. Zero would read as late, but the runs hold no zeros, so neither caller
// passes one.
std::string earlyOrLate(int64_t ms) {
  return ms < 0 ? "early (the rounds held it back)" : "late (the rounds moved it ahead)";
}

}  // namespace

// The result is the key of app.anc.kinds, so it must stay among the names in kKinds, or
// startErrsForgetLocked would leave that kind out of its note. The file test comes before the id
// prefixes. With neither id there is no song, and the empty kind makes startErrLocked and
// startCarryLocked do nothing.
std::string songKind(const wire::PlaybackState& s) {
  if (s.VideoId.empty() && s.FileId.empty()) return "";
  if (s.IsFile()) return "file";
  if (s.VideoId.rfind("sc:", 0) == 0) return "soundcloud";
  if (s.VideoId.rfind("u:", 0) == 0) return "film";
  return "youtube";
}

// A kind it doesn't know, the empty one included, reads as YouTube, so a new kind needs its own
// line here.
std::string kindName(std::string_view kind, bool several) {
  if (kind == "file") return several ? "music files" : "music file";
  if (kind == "film") return several ? "films" : "film";
  if (kind == "soundcloud") return several ? "SoundCloud songs" : "SoundCloud song";
  return several ? "YouTube songs" : "YouTube song";
}

// Zero stays a bare "0", unlike the {:+d} used in the notes, which writes "+0".
std::string plusMs(int64_t ms) {
  std::string s = ms > 0 ? "+" : "";
  return s += std::to_string(ms);
}

std::string msList(const std::vector<int64_t>& list) {
  std::string out;
  for (int64_t ms : list) {
    if (!out.empty()) out += ", ";
    out += plusMs(ms);
  }
  return out;
}

// Sorts by size without sign and takes the lower middle: -80, -30, -50, -40 becomes -30, -40, -50,
// -80, and index (4 - 1) / 2 = 1 gives -40. The list is a copy, because the run itself must stay
// in song order. It must not be empty, as size() - 1 would wrap; startCarryLocked asks for three
// entries first.
int64_t lowMedian(std::vector<int64_t> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](int64_t a, int64_t b) { return std::llabs(a) < std::llabs(b); });
  return list[(list.size() - 1) / 2];
}

// mu held. The trim is kept twice: app.anc for the running session, and the settings, where
// songTrimTakeOff looks for one left behind. Both must change together.
void Timing::trimSetLocked(int64_t ms) {
  app.anc.trim = ms;
  app.settings->Set([&](SettingsFields& s) { s.SongTrimMs = ms; });
}

// The tune itself doesn't move, so what was trim becomes part of the handset tune: at 120 ms with
// a trim of 20, the next song counts 120 as the handset tune, not 100.
void Timing::songTrimDropLocked() {
  trimSetLocked(0);
  app.anc.carry = 0;
  app.anc.trimHeard = false;
}

// Reads and corrects the stored tune inside one Set, so both fields change together: a tune of 150
// with a trim of 30 becomes 120 with none. Without a stored trim nothing is saved or noted.
void Timing::songTrimTakeOff() {
  int64_t trim = 0, was = 0, tune = 0;
  app.settings->Set([&](SettingsFields& s) {
    trim = s.SongTrimMs;
    if (trim == 0) return;
    was = s.NudgeMs;
    s.NudgeMs = clampTune(was - trim);
    s.SongTrimMs = 0;
    tune = s.NudgeMs;
  });
  if (trim == 0) return;
  app.settings->Save();
  app.rec->Note("SYNC",
                fmt::format("🎚 the last session closed mid-song with that song's trim ({:+d} "
                            "ms) in this PC's tune — taken off: back at {:+d} ms (was {:+d})",
                            trim, tune, was));
}

// mu held. True when the last noted window overlaps the start window of the song now playing. Both
// spans are half open: with a start at 10000, a window from 8000 lasting 3000 ends at 11000 and
// reaches it, while one lasting 1500 ends at 9500 and doesn't. A negative length counts as none.
bool Timing::trimEarlyLocked() {
  if (app.anc.songStart == 0 || app.anc.windowT0 == 0) return false;
  if (songKeyOf(app.state) != app.anc.songKey) return false;
  // Freshness goes by this PC's own clock, when the window was noted, not by windowT0, which is
  // compared with the song's start on the party clock.
  if (app.now() - app.anc.windowSeen > kWindowFreshMs) return false;
  return app.anc.windowT0 < app.anc.songStart + kStartWindowMs &&
         app.anc.songStart < app.anc.windowT0 + std::max<int64_t>(app.anc.windowMs, 0);
}

// Keeps the latest window only. Its ref becomes winRef, which startCarryLocked compares with the
// reference the start errors were read against.
void Timing::anchorNoteWindow(int64_t t0, int64_t ms, const std::string& ref) {
  const int64_t t = app.now();
  std::lock_guard lock(app.mu);
  app.anc.windowT0 = t0;
  app.anc.windowMs = ms;
  app.anc.windowSeen = t;
  app.anc.winRef = ref;
}

void Timing::anchorSongStart(const engine::SongStart& r) {
  // A report that fails the test leaves the earlier numbers standing, so startErrLocked may quote
  // an older start.
  if (!r.started || r.reactive || r.late > 0 || r.cost == engine::kUnknown || r.cost < 0) return;
  std::lock_guard lock(app.mu);
  app.anc.costMs = r.cost;
  app.anc.leadMs = r.leadUsed;
}

// mu held. Files one song's start error under its kind and returns a line for the log once the run
// is long enough, else an empty string.
std::string Timing::startErrLocked(const std::string& kind, const std::string& ref, int64_t err) {
  if (kind.empty()) return "";
  kindRun& run = app.anc.kinds[kind];
  // A run holds one sign against one reference. After +40, +30, an error of -20 empties it and
  // starts a new run with -20 alone.
  if (err != 0 && !run.errs.empty() && (run.ref != ref || (run.errs.back() > 0) != (err > 0)))
    run.errs.clear();
  if (err == 0) {
    // A song that needed no start correction breaks the run.
    run.errs.clear();
    return "";
  }
  run.ref = ref;
  run.errs.push_back(err);
  if (run.errs.size() > kStartErrsKept) run.errs.erase(run.errs.begin());
  // Three is also the least startCarryLocked asks for, so the line appears from the length at
  // which a carry is first considered.
  if (run.errs.size() < 3) return "";
  const std::string last =
      app.anc.costMs >= 0 ? fmt::format("the last start: play→motion {} ms, lead applied {} ms",
                                        app.anc.costMs, app.anc.leadMs)
                          : "the player has not reported a start yet";
  return fmt::format(
      "🎚 a start error song after song: this PC's last {} {} starts were read {} "
      "— the rounds' start corrections {} ms, each taken off at the next song. A "
      "start-lead question, not the handset tune ({})",
      run.errs.size(), kindName(kind, false), earlyOrLate(err), msList(run.errs), last);
}

// The name of the reference device in a note; mu held.
static std::string refName(const std::string& id, const std::string& me,
                           const std::vector<wire::Member>& members) {
  if (id.empty()) return "the rounds' reference";
  if (id == me) return "this PC";
  // A member without a name, or an id not in the list, falls through to the first eight characters
  // of the id.
  for (const wire::Member& m : members)
    if (m.Id == id && !m.Name.empty()) return m.Name;
  return id.substr(0, 8);
}

// mu held. Only decides and words the decision; anchorStateIn applies it. The tests run from
// whether there is a carry at all to whether it is allowed, so a refusal is worded only when there
// was something to carry.
Timing::carryOut Timing::startCarryLocked(const std::string& kind, int64_t handset,
                                          int64_t lastCarry, const std::string& lastKind) {
  if (kind.empty() || app.anc.carryPct <= 0 || app.role == 0) return {};
  auto it = app.anc.kinds.find(kind);
  if (it == app.anc.kinds.end() || it->second.errs.size() < 3) {
    // Worth saying only when the last song did carry a trim and was of another kind; otherwise
    // nothing changes that needs explaining.
    if (lastCarry != 0 && lastKind != kind)
      return {0,
              fmt::format("🎚 a {} starts from the handset tune, {:+d} ms — the {}' start trim "
                          "stays with {}",
                          kindName(kind, false), handset, kindName(lastKind, true),
                          kindName(lastKind, true)),
              2};
    return {};
  }
  const kindRun& run = it->second;
  const int64_t median = lowMedian(run.errs);
  // Integer division rounds toward zero: a median of -45 at 50 percent gives -22. The clamp then
  // caps it, and a result under kCarryLeastMs is dropped without a note.
  const int64_t wanted = median * app.anc.carryPct / 100;
  int64_t carry = std::clamp<int64_t>(wanted, -kCarryMaxMs, kCarryMaxMs);
  if (std::llabs(carry) < kCarryLeastMs) return {};
  const std::string me = app.ownId();
  const std::string one = kindName(kind, false), several = kindName(kind, true);
  const std::string runRef = refName(run.ref, me, app.members);
  if (app.tuneLockedV)
    return {0,
            fmt::format("🔒 held — this {} does not start with the {}' start trim ({:+d} ms)", one,
                        several, carry),
            3};
  if (!app.anc.winRef.empty() && app.anc.winRef == me)
    return {0,
            fmt::format("🎚 no start trim carried into this {}: this PC is the rounds' reference "
                        "now — the {}' start errors ({} ms) were read against {}, and no round "
                        "would read a carry here",
                        one, several, msList(run.errs), runRef),
            3};
  // An error read against one device says nothing about the offset to another, so the run waits
  // until its own reference is back.
  if (app.anc.winRef != run.ref)
    return {0,
            fmt::format(
                "🎚 no start trim carried into this {}: the {}' start errors ({} ms) were "
                "read against {}; the rounds' reference is {} now",
                one, several, msList(run.errs), runRef, refName(app.anc.winRef, me, app.members)),
            3};
  std::string how = app.anc.carryPct == 50 ? std::string("half their median")
                                           : fmt::format("{} % of their median", app.anc.carryPct);
  if (carry != wanted)
    how += fmt::format(" ({:+d} ms), at most {} ms either way", wanted, kCarryMaxMs);
  std::string leash;
  if (app.anc.a.IsSet()) {
    // The anchor may shorten the carry, so the least size is tested again on what is left.
    const int64_t allowed = app.anc.a.Allow(handset, carry);
    const std::string whose = app.anc.a.IsHuman() ? "a person's" : "the app's own";
    if (std::llabs(allowed) < kCarryLeastMs)
      return {
          0,
          fmt::format("🎚 no start trim carried into this {}: the leash of {} {:+d} ms leaves "
                      "the handset tune ({:+d} ms) no room for the {}' {:+d} ms",
                      one, whose, app.anc.a.Ms(), handset, several, carry),
          3};
    leash = allowed == carry
                ? fmt::format(", inside the leash of {} {:+d} ms", whose, app.anc.a.Ms())
                : fmt::format(" ({:+d} ms), trimmed to the leash of {} {:+d} ms", carry, whose,
                              app.anc.a.Ms());
    // Replaced only now, because the leash text above still quotes the carry before it was cut.
    carry = allowed;
  }
  return {carry,
          fmt::format("🎚 this {} starts with a carried trim of {:+d} ms: this PC's last {} {} "
                      "starts were read {} against {} ({} ms) — {}{}; this PC at {:+d} ms (its "
                      "handset tune {:+d}), and the trim goes with the song like any other",
                      one, carry, run.errs.size(), one, earlyOrLate(median), runRef,
                      msList(run.errs), how, leash, handset + carry, handset),
          1};
}

// mu held. Empties the runs of every kind and the carry, but leaves app.anc.trim and the tune
// alone, so the next song still takes the whole trim off. Returns an empty string when there was
// nothing to forget.
std::string Timing::startErrsForgetLocked(const std::string& who, const std::string& what) {
  std::vector<std::string> parts;
  for (const char* k : kKinds) {
    auto it = app.anc.kinds.find(k);
    if (it != app.anc.kinds.end() && !it->second.errs.empty())
      parts.push_back(fmt::format("{} {} ms", kindName(k, true), msList(it->second.errs)));
  }
  app.anc.kinds.clear();
  const int64_t oldCarry = std::exchange(app.anc.carry, 0);
  if (parts.empty() && oldCarry == 0) return "";
  std::string note = "🎚 " + who + ": the songs' start errors start over";
  if (!parts.empty())
    note += " (" + fmt::format("{}", fmt::join(parts, "; ")) +
            ") — they were read against the tune it replaced";
  if (oldCarry != 0)
    note += fmt::format("; the {:+d} ms carried into this {} {}", oldCarry,
                        kindName(app.anc.kind, false), what);
  return note;
}

// Runs on every state, but the trim changes only on a new song. Decisions and fields are settled
// under one hold of mu; saving, notes, the page and the party follow after it is released.
void Timing::anchorStateIn(const wire::PlaybackState& s, bool newSong) {
  seamHookSeen("anchorStateIn");
  const int64_t hostNow = clockReady() ? hostNowMs() : kNoMs;
  int64_t oldTrim = 0, oldCarry = 0, oldTune = 0, handset = 0, newTune = 0;
  std::string errNote, carryNote;
  {
    std::lock_guard lock(app.mu);
    const std::string key = songKeyOf(s);
    if (newSong) {
      oldTrim = app.anc.trim;
      oldCarry = app.anc.carry;
      app.settings->Read([&](const SettingsFields& f) { oldTune = f.NudgeMs; });
      handset = clampTune(oldTune - oldTrim);
      // Must come before startCarryLocked, so the song just ended counts in its run, and before
      // kind, trimRef and trimHeard are overwritten below. The error is the whole trim, carry
      // included: 20 carried in plus 20 from the rounds files +40. A trim no round heard is no
      // evidence and isn't filed.
      if (app.anc.trimHeard) errNote = startErrLocked(app.anc.kind, app.anc.trimRef, oldTrim);
      const std::string kind = songKind(s);
      carryOut c = startCarryLocked(kind, handset, oldCarry, app.anc.kind);
      newTune = clampTune(handset + c.ms);
      // A carry that went through clears the remembered refusal, so the same refusal later is said
      // again.
      if (c.code == 1) {
        app.anc.notCarried.clear();
      } else if (c.code == 3) {
        // The same reason song after song is said once.
        if (c.note == app.anc.notCarried)
          c.note.clear();
        else
          app.anc.notCarried = c.note;
      }
      carryNote = c.note;
      const std::string path = tunePathLocked();
      app.settings->Set([&](SettingsFields& f) {
        if (newTune != oldTune) {
          f.NudgeMs = newTune;
          f.NudgePath = path;
        }
        // Taken from the clamped tune, not from c.ms, so that removing it lands on the handset
        // tune. With a tune of 150, a trim of 30 and a carry of 20, handset is 120, the new tune
        // 140 and the trim 20.
        f.SongTrimMs = newTune - handset;
      });
      // Equal at the start; as the rounds correct the trim, its distance from carry is their
      // share, which the next song's note reports.
      app.anc.trim = app.anc.carry = newTune - handset;
      app.anc.trimHeard = false;
      app.anc.trimRef.clear();
      app.anc.kind = kind;
      app.anc.songKey = key;
      app.anc.songStart = 0;
    }
    // Outside the new-song branch, so a song that arrives paused gets its start from its first
    // playing state. An anchor still ahead wins over the present: 10500 at 10000 marks 10500.
    if (s.Playing && app.anc.songStart == 0 && key == app.anc.songKey)
      app.anc.songStart = std::max(s.AnchorMs, hostNow);
  }
  if (!newSong) return;
  const bool moved = newTune != oldTune;
  if (moved) app.settings->Save();
  // No error note is lost here, since an old trim of zero never yields one.
  if (oldTrim == 0 && carryNote.empty() && !moved) return;
  if (oldTrim != 0 && oldCarry != 0)
    app.rec->Note(
        "SYNC",
        fmt::format("🎚 new song: the last song's trim ({:+d} ms: {:+d} carried in at its "
                    "start, {:+d} the rounds' corrections) went with it — this PC is back at "
                    "its handset tune, {:+d} ms (was {:+d})",
                    oldTrim, oldCarry, oldTrim - oldCarry, handset, oldTune));
  else if (oldTrim != 0)
    app.rec->Note(
        "SYNC",
        fmt::format("🎚 new song: the last song's trim ({:+d} ms, the rounds' corrections of "
                    "its start) went with it — this PC is back at its handset tune, {:+d} "
                    "ms (was {:+d})",
                    oldTrim, handset, oldTune));
  if (!errNote.empty()) app.rec->Note("SYNC", errNote);
  if (!carryNote.empty()) app.rec->Note("SYNC", carryNote);
  if (moved) {
    app.emit({{"m", "nudge"}, {"ms", newTune}});
    sendOwnTune();
  }
}

}  // namespace palimbrosa::app
