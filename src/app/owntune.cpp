// The one door through which this PC's tune changes, and the anchor's life across songs,
// parties and restarts, with the proposals it offers on the host's desk.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/songs/songs.h"
#include "app/timing/timing.h"
#include "livesync/jsem.h"
#include "wire/codec.h"

namespace palimbrosa::app {

// Changes this PC's tune, the signed millisecond value NudgeMs in the settings, and keeps the
// anchor anc.a in step with it. A change is decided under mu; saving, notes, page messages and the
// send to the party follow once the lock is released. A person's word rewrites the anchor, while a
// converged measurement just becomes a proposal on it. Storing the anchor ends in a check that
// tells the party when the proposal differs from the one last told. Methods ending in Locked
// expect the caller to hold mu.
std::string songKeyOf(const wire::PlaybackState& s) {
  if (s.IsFile()) return "f:" + s.FileId;
  if (!s.VideoId.empty()) return "y:" + s.VideoId;
  return "";
}

int64_t clampTune(int64_t ms) {
  return std::clamp<int64_t>(ms, -party::kMaxTuneMs, party::kMaxTuneMs);
}

// fn runs with mu held, so it must not call methods that lock mu, such as saveAnchor, nor keep the
// references after it returns.
void App::withTune(const std::function<void(anchorRun&, tuneRun&)>& fn) {
  std::lock_guard lock(mu);
  fn(anc, tn);
}

void App::applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) {
  applyTune(ms, byHand ? TuneKind::person : TuneKind::automatic, why, owned);
}

// A person's value is taken as it is after clamping. An automatic one is refused while the tune is
// locked, and otherwise moves by as much as the anchor allows.
void App::applyTune(int64_t ms, TuneKind kind, const std::string& why, bool owned) {
  ms = clampTune(ms);
  const int64_t t = now();
  int64_t refused = 0;
  int64_t old = 0, next = 0;
  bool wrote = false;
  std::string note;
  {
    std::lock_guard lock(mu);
    if (kind == TuneKind::automatic && tuneLockedV) {
      refused = ++tn.refused;
    } else {
      bool ownedBefore = false;
      // Read under the same lock as the write below, so that two calls cannot both step from the
      // same old value.
      settings->Read([&](const SettingsFields& s) {
        old = s.NudgeMs;
        ownedBefore = s.NudgeOwned;
      });
      // Allow is given the step, not the target: from 40 with 100 asked it gets 60, and if it
      // grants 25 the tune becomes 65.
      next = kind == TuneKind::automatic ? old + anc.a.Allow(old, ms - old) : ms;
      // Ownership is only ever switched on here; a call with owned false leaves an earlier mark
      // standing.
      const bool setOwned = owned && !ownedBefore;
      if (kind == TuneKind::person) {
        note = anchorFollowLocked(next);
        // Outside a party the person's value waits for the next one, like any carried anchor.
        if (role == 0) anc.a.NewParty();
      }
      // A new ownership mark is written even when the value stays the same; the page and the party
      // are then not told, as they hear of value changes alone.
      if (next != old || setOwned) {
        const std::string path = tunePathLocked();
        settings->Set([&](SettingsFields& s) {
          s.NudgeMs = next;
          s.NudgeOwned = s.NudgeOwned || setOwned;
          s.NudgePath = path;
        });
        wrote = true;
        if (next != old) {
          if (kind == TuneKind::person) timing().clk.earHoldUntil = t + kHandMoveHoldMs;
          timing().ps.ownTuneSettleUntil = t + kOwnTuneLandMs;
        }
      }
    }
  }
  // The first refusal is noted and then every tenth (1, 10, 20), so a steady stream of automatic
  // moves does not flood the log.
  if (refused > 0) {
    if (refused == 1 || refused % 10 == 0)
      rec->Note("SYNC", fmt::format("🔒 held by hand — refused an automatic move to {:+d} ms ({}); "
                                    "{} refused so far",
                                    ms, why, refused));
    return;
  }
  if (wrote) settings->Save();
  // saveAnchor locks mu itself, so it has to wait until the block above has released it.
  if (kind == TuneKind::person) saveAnchor();
  if (next != old) {
    rec->Note(kind == TuneKind::person ? "HUMAN" : "SYNC",
              fmt::format("this PC set to {:+d} ms ({})", next, why));
    emit({{"m", "nudge"}, {"ms", next}});
    sendOwnTune();
  }
  if (!note.empty()) rec->Note("SYNC", note);
}

// The note is returned rather than written, so that the caller can log it after releasing mu.
std::string App::anchorFollowLocked(int64_t ms) {
  std::string note =
      startErrsForgetLocked("a person set this PC", "is part of the person's value now");
  songTrimDropLocked();
  anc.a.FollowManual(ms, now(), songKeyOf(state));
  anc.a.SetPath(livesync::AnchorPathKey(tunePathLocked()));
  listening().handHoldDropLocked();
  return note;
}

// Unlike applyTune, this leaves NudgeMs alone: the anchor takes ms as confirmed for the current
// song and tune path.
void App::anchorConfirm(int64_t ms) {
  std::string note;
  {
    std::lock_guard lock(mu);
    note = startErrsForgetLocked("a person said this PC sounds right",
                                 "is part of the person's value now");
    songTrimDropLocked();
    anc.a.Confirm(ms, now(), songKeyOf(state));
    anc.a.SetPath(livesync::AnchorPathKey(tunePathLocked()));
  }
  saveAnchor();
  if (!note.empty()) rec->Note("SYNC", note);
}

void App::anchorClearLocked() {
  anc.a.Clear();
  songTrimDropLocked();
}

void App::anchorConverged() {
  int64_t nudge = 0;
  settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });
  std::lock_guard lock(mu);
  anc.a.Propose(nudge, now(), songKeyOf(state));
}

void App::startAtHomeAnchor(int64_t ms, const std::string& path, bool fromPerson) {
  {
    std::lock_guard lock(mu);
    songTrimDropLocked();
    if (fromPerson) {
      const std::string key = livesync::AnchorPathKey(path);
      // An anchor that already holds this person's value on this path is kept as it is. The same
      // 30 ms on another path is followed anew, with an empty song key.
      if (!(anc.a.IsHuman() && anc.a.Ms() == ms && anc.a.Path() == key)) {
        anc.a.FollowManual(ms, now(), "");
        anc.a.SetPath(key);
      }
      anc.a.NewParty();
      anc.a.DemoteCarried();
    } else {
      anc.a.Clear();
    }
  }
  saveAnchor();
  if (fromPerson)
    rec->Note(
        "BRAIN",
        fmt::format("🎛 this PC's own tune ({:+d} ms) was set before this party — it starts "
                    "this one as the app's own anchor, and agreeing rounds may step it (a "
                    "person's word in this party holds them again)",
                    ms));
}

// A stored anchor wins over the older ear setting. With earMs 30 and earPath "usb" the older form
// becomes {"set":true,"ms":30,"n":1,"t":"","p":"usb"}; a path that cannot be encoded becomes an
// empty string, which keeps the text valid JSON.
void App::anchorInit() {
  std::string text, earPath;
  bool earSet = false;
  int64_t earMs = 0;
  settings->Read([&](const SettingsFields& s) {
    text = s.SyncAnchor;
    earSet = s.EarSet;
    earMs = s.EarNudgeMs;
    earPath = s.EarPath;
  });
  // The older form of a person's confirmed value, written in the anchor's own stored form.
  if (text.empty() && earSet)
    text = fmt::format(
        "{{\"set\":true,\"ms\":{},\"n\":1,\"t\":\"\",\"p\":{}}}", earMs,
        wire::EncodeValue(wire::Value(livesync::guardText(earPath, 48))).value_or("\"\""));
  {
    std::lock_guard lock(mu);
    anc.a = livesync::SyncAnchorFromJSON(text);
    anc.told = kNoMs;
    anc.costMs = -1;
    anc.carryPct = kCarryPct;
  }
  songTrimTakeOff();
}

void App::saveAnchor() {
  std::string text;
  {
    std::lock_guard lock(mu);
    text = anc.a.ToJSON();
  }
  settings->Update([&](SettingsFields& s) { s.SyncAnchor = text; });
  proposalCheck();
}

// A locked tune hides the proposal, and one outside the tune's range is withheld, not clamped. The
// flag matters: {0, true} proposes 0 ms, {0, false} proposes nothing.
std::pair<int64_t, bool> App::ownProposalLocked() {
  if (tuneLockedV || !anc.a.HasProposal(now())) return {0, false};
  const int64_t p = anc.a.ProposalMs();
  if (p < -party::kMaxTuneMs || p > party::kMaxTuneMs) return {0, false};
  return {p, true};
}

party::Proposal App::HostOwnProposalMs() {
  std::lock_guard lock(mu);
  auto [ms, ok] = ownProposalLocked();
  return {ms, ok};
}

tuneTell App::tuneToTellLocked() {
  tuneTell t;
  settings->Read([&](const SettingsFields& s) { t.nudge = s.NudgeMs; });
  std::tie(t.proposal, t.hasProposal) = ownProposalLocked();
  // Remembers what is being told, as the measure for proposalCheck; kNoMs stands for no proposal,
  // so that a proposal of 0 ms still counts as one.
  anc.told = t.hasProposal ? t.proposal : kNoMs;
  t.held = tuneLockedV;
  t.fine = fine;
  return t;
}

void App::proposalCheck() {
  {
    std::lock_guard lock(mu);
    if (role == 0) return;
    auto [ms, ok] = ownProposalLocked();
    // With 20 told and the proposal since gone, kNoMs differs from 20 and a send follows, which
    // withdraws it; an unchanged proposal sends nothing.
    if ((ok ? ms : kNoMs) == anc.told) return;
  }
  sendOwnTune();
}

void App::armProposalLapseLocked() {
  if (anc.lapse) anc.lapse->Stop();
  anc.lapse.reset();
  // The generation moves on even when no new timer is set. A callback armed as 4 that fires after
  // this made it 5 finds the mismatch in proposalLapsed and does nothing.
  const int64_t gen = ++anc.lapseGen;
  if (!anc.a.HasProposal(now())) return;
  anc.lapse = timers().After(kProposalLapseMs, [this, gen] { proposalLapsed(gen); });
}

void App::proposalLapsed(int64_t gen) {
  {
    std::lock_guard lock(mu);
    if (gen != anc.lapseGen || role == 0) return;
    anc.lapse.reset();
  }
  sendOwnTune();
}

void App::OnTuneProposals(const party::MsById& proposals) {
  {
    std::lock_guard lock(mu);
    anc.props = proposals;
  }
  emit({{"m", "deskProps"}, {"p", msObject(proposals)}});
}

// This PC's own proposal replaces an entry under its id; without one, the given list passes
// through unchanged.
party::MsById App::hostDeskProps(const party::MsById& proposals) {
  const std::string me = ownId();
  std::lock_guard lock(mu);
  party::MsById desk = proposals;
  if (auto [ms, ok] = ownProposalLocked(); ok) desk[me] = ms;
  anc.props = desk;
  return desk;
}

void App::anchorPartyEnded() {
  int64_t trim = 0, tune = 0;
  {
    std::lock_guard lock(mu);
    listening().handHoldDropLocked();
    anc.a.ForgetEvidence();
    anc.a.NewParty();
    if (anc.lapse) anc.lapse->Stop();
    // Taken before anc is replaced below, which would lose it.
    trim = anc.trim;
    // Everything of the party and its songs goes; the anchor, the carry's share and the
    // generation (so that a timer already due stays harmless) are kept.
    anchorRun fresh;
    fresh.a = std::move(anc.a);
    fresh.lapseGen = anc.lapseGen + 1;
    fresh.carryPct = anc.carryPct;
    fresh.told = kNoMs;
    anc = std::move(fresh);
    timing().ps.ownTuneLast = 0;
    timing().ps.ownTuneSeen = false;
    timing().ps.ownTuneSettleUntil = 0;
    // A later take-over must not switch the 3D room of a party gone on for the next one.
    songs().room3d = false;
    settings->Set([&](SettingsFields& s) {
      // Takes the song's share back out of the tune: 60 ms with a trim of 15 ends at 45.
      if (trim != 0) s.NudgeMs = clampTune(s.NudgeMs - trim);
      s.SongTrimMs = 0;
      tune = s.NudgeMs;
    });
  }
  // The empty object clears the desk's proposals on the page, with or without a trim to undo.
  emit({{"m", "deskProps"}, {"p", wire::Object{}}});
  if (trim == 0) return;
  settings->Save();
  rec->Note("SYNC",
            fmt::format("🎚 the party is over: the song's trim ({:+d} ms) goes with it — "
                        "this PC is back at {:+d} ms",
                        trim, tune));
  emit({{"m", "nudge"}, {"ms", tune}});
}

}  // namespace palimbrosa::app
