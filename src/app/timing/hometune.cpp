// What the person decided about this PC's tune: the home tune each new party starts from, the
// seed taken from the measured audio path, the hold that keeps automatic movers away, the
// by-ear hold and its way back, and telling the party about all of it.
#include <fmt/format.h>

#include <cstdlib>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/timing/timing.h"

namespace palimbrosa::app {
namespace {

// A measured audio path seeds the tune up to this much; a seed under kSeedLeastMs is none.
constexpr int64_t kAudioPathMaxMs = 2000;
// Caps only the seed, not the stored measurement: a path of 900 ms is kept as 900 but seeds a tune
// of 400.
constexpr int64_t kSeedMaxMs = 400;
constexpr int64_t kSeedLeastMs = 20;
// A seed or a measurement that moved less than this is not worth a word or a move.
constexpr int64_t kSeedMoveMs = 15;

}  // namespace

// Takes app.mu itself, so the callers in this file use it outside their own locked blocks.
int64_t Timing::nudgeMs() {
  int64_t ms = 0;
  std::lock_guard lock(app.mu);
  app.settings->Read([&](const SettingsFields& s) { ms = s.NudgeMs; });
  return ms;
}

// Makes the present tune the home that startAtHome looks to first, together with the audio path it
// was found on. During karaoke it only writes a note, so a value set for singing never becomes the
// start of the next party.
void Timing::noteHome(const std::string& why) {
  const int64_t ms = nudgeMs();
  std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
  if (k && k->On) {
    app.rec->Note("SYNC",
                  fmt::format("🎚 {} during karaoke ({:+d} ms): for this party only — the next "
                              "party starts at this PC's own tune",
                              why, ms));
    return;
  }
  std::string path;
  {
    std::lock_guard lock(app.mu);
    path = tunePathLocked();
  }
  // The path counts as well as the value: +40 ms found again on another audio path is written
  // anew, while the same three fields cost no save.
  bool changed = false;
  app.settings->Set([&](SettingsFields& s) {
    if (s.NudgeHomeSet && s.NudgeHome == ms && s.NudgeHomePath == path) return;
    s.NudgeHome = ms;
    s.NudgeHomeSet = true;
    s.NudgeHomePath = path;
    changed = true;
  });
  if (changed) app.settings->Save();
}

// Picks where a new party starts: the home tune if there is one, else the value confirmed by ear,
// else the seed from the audio path. The anchor is set up even when the tune already stands at
// that value. With a home of -30 and a last tune of +45, the PC is moved to -30.
void Timing::startAtHome() {
  int64_t value = 0, nudge = 0;
  std::string path, name;
  bool fromPerson = true;
  app.settings->Read([&](const SettingsFields& s) {
    nudge = s.NudgeMs;
    if (s.NudgeHomeSet) {
      value = s.NudgeHome;
      path = s.NudgeHomePath;
      name = "this PC's own tune";
    } else if (s.EarSet) {
      value = s.EarNudgeMs;
      path = s.EarPath;
      name = "the tune confirmed by ear";
    } else {
      value = s.NudgeSeed;
      name = "this PC's audio path";
      fromPerson = false;
    }
  });
  // A seed of 0 gives no place to start from, so both the tune and the anchor stay as they are.
  if (!fromPerson && value == 0) return;
  startAtHomeAnchor(value, path, fromPerson);
  if (value != nudge) {
    app.rec->Note("SYNC",
                  fmt::format("🎚 a new party starts at {}, {:+d} ms (the last party left it "
                              "at {:+d} ms)",
                              name, value, nudge));
    // Giving up ownership lets noteAudioPath go on adjusting a tune that only a measurement chose;
    // an owned tune would stay put there.
    if (!fromPerson)
      app.settings->Update([&](SettingsFields& s) {
        s.NudgeSeed = value;
        s.NudgeOwned = false;
      });
    // Placed, not automatic: an automatic move would be refused while the tune is locked and
    // shortened by the anchor's leash. Not person either, as that would rewrite the anchor just
    // set above.
    applyTune(value, TuneKind::placed, name, false);
  }
  // After the move, which wrote the current path there.
  app.settings->Update([&](SettingsFields& s) { s.NudgePath = path; });
}

// Stores each new measurement in range, then moves the tune only if nobody owns it and it still
// stands exactly on the previous seed.
void Timing::noteAudioPath(int64_t ms, const std::string& why) {
  if (ms < 0 || ms > kAudioPathMaxMs) return;
  int64_t before = 0, nudge = 0, seedBefore = 0;
  bool owned = false;
  app.settings->Read([&](const SettingsFields& s) {
    before = s.AudioPathMs;
    owned = s.NudgeOwned;
    nudge = s.NudgeMs;
    seedBefore = s.NudgeSeed;
  });
  if (ms == before) return;
  app.settings->Update([&](SettingsFields& s) { s.AudioPathMs = ms; });
  const wire::Object unseeded{{"m", "audioPath"}, {"ms", ms}, {"seeded", false}};
  if (owned) {
    if (std::llabs(ms - before) >= kSeedMoveMs)
      app.rec->Note("SYNC",
                    fmt::format("🔊 this PC's audio path measures {} ms; the tune is {:+d} ms "
                                "and somebody set that, so it stays",
                                ms, nudge));
    app.emit(unseeded);
    return;
  }
  // The tune has left the seed, for example seed 120 and tune 135, so something else has moved it
  // since and a new seed would throw that away.
  if (seedBefore != nudge) {
    app.emit(unseeded);
    return;
  }
  // 900 ms gives a seed of 400, 130 gives 130, and 12 gives 0.
  int64_t seed = std::min(ms, kSeedMaxMs);
  if (seed < kSeedLeastMs) seed = 0;
  // Compared with the seed in use, not with the last measurement, so slow changes add up: from a
  // seed of 120, a reading of 130 stays and a later 136 moves.
  if (std::llabs(seed - seedBefore) < kSeedMoveMs) return;
  app.settings->Update([&](SettingsFields& s) { s.NudgeSeed = seed; });
  app.rec->Note(
      "SYNC", seedBefore != 0
                  ? fmt::format("🔊 this PC's audio path is now {} ms (was {}, {}) — starting there "
                                "instead",
                                ms, before, why)
                  : fmt::format("🔊 this PC's audio path measured at {} ms — starting there", ms));
  applyTune(seed, TuneKind::automatic, "this PC's audio path", false);
  app.emit({{"m", "audioPath"}, {"ms", ms}, {"seeded", true}, {"seed", seed}});
}

void Timing::setTuneLocked(bool on) {
  {
    std::lock_guard lock(app.mu);
    // Only a real release, from locked to unlocked, clears the route hold; unlocking twice does
    // not touch it.
    if (app.tuneLockedV && !on) clearRouteHoldLocked();
    app.tuneLockedV = on;
  }
  sendOwnTune();
}

// Takes the role's objects and the values in one locked step, then sends with app.mu released. The
// shared pointers keep the host or client alive even if the party is left in between. With neither
// there is nobody to tell.
void Timing::sendOwnTune() {
  std::shared_ptr<party::Host> h;
  std::shared_ptr<party::Client> c;
  tuneTell t;
  {
    std::lock_guard lock(app.mu);
    h = app.host;
    c = app.client;
    // This also records the proposal as told, which is what proposalCheck compares with later.
    t = tuneToTellLocked();
  }
  if (h) {
    h->BroadcastTunes();
    return;
  }
  if (!c) return;
  if (takePathMovedTell())
    c->SendTuneAll(t.nudge, t.held, t.fine, false, true, 0, false);
  else
    c->SendTuneAll(t.nudge, t.held, t.fine, false, false, t.proposal, t.hasProposal);
}

// Confirms the present tune without moving it: it is remembered, locked, made the anchor and,
// outside karaoke, made the home tune. Nothing can be judged by ear without a song, so that is
// refused first.
void Timing::holdByEar() {
  bool song = false;
  {
    std::lock_guard lock(app.mu);
    song = app.state.HasMedia();
  }
  if (!song) {
    app.toastKey("EAR_PLAY_FIRST");
    return;
  }
  const int64_t ms = nudgeMs();
  std::shared_ptr<const wire::KaraokeState> k = app.karShared.load();
  const bool karaoke = k && k->On;
  const int64_t t = app.now();
  {
    std::lock_guard lock(app.mu);
    // The run's copy is set even during karaoke, so restoreByEar can come back to it in this run
    // while the stored value stays untouched.
    app.tn.earSet = true;
    app.tn.earNudge = ms;
    if (!karaoke) {
      const std::string path = tunePathLocked();
      app.settings->Set([&](SettingsFields& s) {
        s.EarSet = true;
        s.EarNudgeMs = ms;
        s.EarPath = path;
      });
    }
    earLockInLocked(t);
    // Ends a contest early: with relockUntil at 0, maybeEvalLight may show green again at once.
    clk.relockUntil = 0;
    clk.relockOpen = false;
  }
  app.settings->Save();
  anchorConfirm(ms);
  if (karaoke) {
    app.rec->Note(
        "HUMAN",
        fmt::format("confirmed by ear at {} ms (during karaoke: for this party only)", ms));
  } else {
    app.rec->Note("HUMAN", fmt::format("confirmed by ear at {} ms", ms));
    noteHome("confirmed by ear");
  }
  tellEarLockedIn(ms);
  app.listening().liveEarVerdict();
}

// Goes back to the last value confirmed by ear, taking this run's first and the stored one only
// when this run has none.
void Timing::restoreByEar() {
  bool known = false;
  int64_t ms = 0;
  {
    std::lock_guard lock(app.mu);
    known = app.tn.earSet;
    ms = app.tn.earNudge;
    if (!known)
      app.settings->Read([&](const SettingsFields& s) {
        known = s.EarSet;
        ms = s.EarNudgeMs;
      });
    if (known && !app.tn.earSet) {
      app.tn.earSet = true;
      app.tn.earNudge = ms;
    }
  }
  if (!known) {
    app.toastKey("EAR_NOTHING_BACK");
    return;
  }
  // Read before the move, because the message shows the difference: from +60 back to +45 reads
  // -15.
  const int64_t before = nudgeMs();
  applyTune(ms, TuneKind::person, "put back how it sounded", true);
  noteHome("put back how it sounded");
  const int64_t t = app.now();
  {
    std::lock_guard lock(app.mu);
    // Must follow applyTune, which sets the hold to only 8 s when a person's move changes the
    // tune; here it becomes the full 60 s.
    earLockInLocked(t);
  }
  if (ms == before)
    app.toastKey("EAR_ALREADY");
  else
    app.toastKey("EAR_PUT_BACK", {{"ms", fmt::format("{:+d}", ms - before)}});
  tellEarLockedIn(ms);
}

// The person's ear has the last word for a while: the tune locks, drift already seen is
// forgotten, and automatic moves hold off and trust the ear.
void Timing::earLockInLocked(int64_t t) {
  // The hold outlasts the trust: confirmed at 100000, the light follows the ear until 130000, but
  // the hold runs until 160000.
  clk.earHoldUntil = t + kEarHoldMs;
  clk.earTrustUntil = t + kEarTrustMs;
  app.tuneLockedV = true;
  clk.driftSeen = 0;
}

// What the party and the page hear of a tune the ear set; a host's light turns green with it.
void Timing::tellEarLockedIn(int64_t ms) {
  int64_t span = kNoMs;
  bool hosting = false;
  {
    std::lock_guard lock(app.mu);
    span = clk.lastPosSpan;
    hosting = app.role == 1;
  }
  sendOwnTune();
  app.emit({{"m", "ear"}, {"set", true}, {"ms", ms}, {"locked", true}});
  // Shows green now instead of at the next evaluation, up to 3 s away.
  if (hosting) setLight(2, span);
}

}  // namespace palimbrosa::app
