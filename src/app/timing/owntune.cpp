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

std::string songKeyOf(const wire::PlaybackState& s) {
  // A file id wins over a video id, and the prefixes keep equal ids of the two sorts apart.
  if (s.IsFile()) return "f:" + s.FileId;
  if (!s.VideoId.empty()) return "y:" + s.VideoId;
  return "";
}

int64_t clampTune(int64_t ms) {
  return std::clamp<int64_t>(ms, -party::kMaxTuneMs, party::kMaxTuneMs);
}

// fn runs with app.mu held, so it may use the Locked methods but not ones that take the lock
// themselves, such as saveAnchor.
void Timing::withTune(const std::function<void(anchorRun&, tuneRun&)>& fn) {
  std::lock_guard lock(app.mu);
  fn(app.anc, app.tn);
}

void Timing::applyTune(int64_t ms, bool byHand, const std::string& why, bool owned) {
  applyTune(ms, byHand ? TuneKind::person : TuneKind::automatic, why, owned);
}

// The kind decides what may stop a move. Automatic ones are refused while the tune is locked and
// otherwise kept on the anchor's leash; a person's value is taken whole and becomes the anchor; a
// placed one is taken whole and leaves the anchor alone. State changes under app.mu; saving, notes
// and telling the party follow after it.
void Timing::applyTune(int64_t ms, TuneKind kind, const std::string& why, bool owned) {
  ms = clampTune(ms);
  const int64_t t = app.now();
  int64_t refused = 0;
  int64_t old = 0, next = 0;
  bool wrote = false;
  std::string note;
  {
    std::lock_guard lock(app.mu);
    if (kind == TuneKind::automatic && app.tuneLockedV) {
      refused = ++app.tn.refused;
    } else {
      bool ownedBefore = false;
      app.settings->Read([&](const SettingsFields& s) {
        old = s.NudgeMs;
        ownedBefore = s.NudgeOwned;
      });
      // Allow gets the wanted step and returns the permitted one: from +40 towards +70 the step is
      // 30, and if 10 is allowed the tune goes to +50.
      next = kind == TuneKind::automatic ? old + app.anc.a.Allow(old, ms - old) : ms;
      // Ownership is only ever gained here. A person who sets the value already in use still has
      // to be recorded as its owner, so that alone causes a write.
      const bool setOwned = owned && !ownedBefore;
      if (kind == TuneKind::person) {
        // Done even when the value does not change, since repeating it is still the person's word.
        note = anchorFollowLocked(next);
        // Outside a party the person's value waits for the next one, like any carried anchor.
        if (app.role == 0) app.anc.a.NewParty();
      }
      if (next != old || setOwned) {
        const std::string path = tunePathLocked();
        app.settings->Set([&](SettingsFields& s) {
          s.NudgeMs = next;
          s.NudgeOwned = s.NudgeOwned || setOwned;
          s.NudgePath = path;
        });
        wrote = true;
        if (next != old) {
          // Only a person's move holds the position rounds off; the settling time below is given
          // to a move of any kind.
          if (kind == TuneKind::person) clk.earHoldUntil = t + kHandMoveHoldMs;
          ps.ownTuneSettleUntil = t + kOwnTuneLandMs;
        }
      }
    }
  }
  if (refused > 0) {
    // Notes the 1st, 10th, 20th refusal and so on, so that a long hold does not fill the log.
    if (refused == 1 || refused % 10 == 0)
      app.rec->Note("SYNC",
                    fmt::format("🔒 held by hand — refused an automatic move to {:+d} ms ({}); "
                                "{} refused so far",
                                ms, why, refused));
    return;
  }
  if (wrote) app.settings->Save();
  // Has to wait until app.mu is free, because saveAnchor takes it.
  if (kind == TuneKind::person) saveAnchor();
  if (next != old) {
    app.rec->Note(kind == TuneKind::person ? "HUMAN" : "SYNC",
                  fmt::format("this PC set to {:+d} ms ({})", next, why));
    app.emit({{"m", "nudge"}, {"ms", next}});
    sendOwnTune();
  }
  if (!note.empty()) app.rec->Note("SYNC", note);
}

// Moves the anchor to the person's value on the current path. The caller holds app.mu and gets the
// note back to record once it is released.
std::string Timing::anchorFollowLocked(int64_t ms) {
  std::string note =
      startErrsForgetLocked("a person set this PC", "is part of the person's value now");
  // The person judged the whole tune, trim included. If +15 of a +45 tune still counted as trim,
  // anchorPartyEnded would take it off and leave +30.
  songTrimDropLocked();
  app.anc.a.FollowManual(ms, app.now(), songKeyOf(app.state));
  app.anc.a.SetPath(livesync::AnchorPathKey(tunePathLocked()));
  app.listening().handHoldDropLocked();
  return note;
}

// The by-ear counterpart of anchorFollowLocked: the tune itself has not moved, so the anchor is
// confirmed instead of following. It takes the lock and saves on its own.
void Timing::anchorConfirm(int64_t ms) {
  std::string note;
  {
    std::lock_guard lock(app.mu);
    note = startErrsForgetLocked("a person said this PC sounds right",
                                 "is part of the person's value now");
    songTrimDropLocked();
    app.anc.a.Confirm(ms, app.now(), songKeyOf(app.state));
    app.anc.a.SetPath(livesync::AnchorPathKey(tunePathLocked()));
  }
  saveAnchor();
  if (!note.empty()) app.rec->Note("SYNC", note);
}

// Changes only the anchor in memory; the stored one is rewritten by saveAnchor.
void Timing::anchorClearLocked() {
  app.anc.a.Clear();
  songTrimDropLocked();
}

// Offers the tune the PC stands at now as the anchor's proposal. The party is not told from here.
void Timing::anchorConverged() {
  int64_t nudge = 0;
  app.settings->Read([&](const SettingsFields& s) { nudge = s.NudgeMs; });
  std::lock_guard lock(app.mu);
  app.anc.a.Propose(nudge, app.now(), songKeyOf(app.state));
}

// Prepares the anchor for a new party. A person's value is carried in but demoted, so the party's
// rounds may step it; a seed is nobody's decision and leaves no anchor.
void Timing::startAtHomeAnchor(int64_t ms, const std::string& path, bool fromPerson) {
  {
    std::lock_guard lock(app.mu);
    songTrimDropLocked();
    if (fromPerson) {
      const std::string key = livesync::AnchorPathKey(path);
      // An anchor that already holds this human value on this path is kept as it is. Otherwise it
      // is made anew with an empty song key, as the value was not set on a song of this party.
      if (!(app.anc.a.IsHuman() && app.anc.a.Ms() == ms && app.anc.a.Path() == key)) {
        app.anc.a.FollowManual(ms, app.now(), "");
        app.anc.a.SetPath(key);
      }
      app.anc.a.NewParty();
      app.anc.a.DemoteCarried();
    } else {
      app.anc.a.Clear();
    }
  }
  saveAnchor();
  if (fromPerson)
    app.rec->Note(
        "BRAIN",
        fmt::format("🎛 this PC's own tune ({:+d} ms) was set before this party — it starts "
                    "this one as the app's own anchor, and agreeing rounds may step it (a "
                    "person's word in this party holds them again)",
                    ms));
}

void Timing::anchorInit() {
  std::string text, earPath;
  bool earSet = false;
  int64_t earMs = 0;
  app.settings->Read([&](const SettingsFields& s) {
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
    std::lock_guard lock(app.mu);
    app.anc.a = livesync::SyncAnchorFromJSON(text);
    // kNoMs means nothing has been told. The field's default of 0 would make a first proposal of 0
    // ms look already sent.
    app.anc.told = kNoMs;
    app.anc.costMs = -1;
    app.anc.carryPct = kCarryPct;
  }
  songTrimTakeOff();
}

// Writes the anchor out as text, made under the lock and stored outside it. Then the party is told
// if the change altered the proposal, so code that changes the anchor should end here.
void Timing::saveAnchor() {
  std::string text;
  {
    std::lock_guard lock(app.mu);
    text = app.anc.a.ToJSON();
  }
  app.settings->Update([&](SettingsFields& s) { s.SyncAnchor = text; });
  proposalCheck();
}

std::pair<int64_t, bool> Timing::ownProposalLocked() {
  // A locked tune offers nothing, since the person has settled it.
  if (app.tuneLockedV || !app.anc.a.HasProposal(app.now())) return {0, false};
  const int64_t p = app.anc.a.ProposalMs();
  // A value out of range is withheld, not clamped, because the clamped number would be one the
  // anchor never proposed.
  if (p < -party::kMaxTuneMs || p > party::kMaxTuneMs) return {0, false};
  return {p, true};
}

party::Proposal Timing::HostOwnProposalMs() {
  std::lock_guard lock(app.mu);
  auto [ms, ok] = ownProposalLocked();
  return {ms, ok};
}

tuneTell Timing::tuneToTellLocked() {
  tuneTell t;
  app.settings->Read([&](const SettingsFields& s) { t.nudge = s.NudgeMs; });
  std::tie(t.proposal, t.hasProposal) = ownProposalLocked();
  // Noting it here is a side effect: a caller that did not send the result would make
  // proposalCheck believe the party knows.
  app.anc.told = t.hasProposal ? t.proposal : kNoMs;
  t.held = app.tuneLockedV;
  t.fine = app.fine;
  return t;
}

void Timing::proposalCheck() {
  {
    std::lock_guard lock(app.mu);
    if (app.role == 0) return;
    auto [ms, ok] = ownProposalLocked();
    // A withdrawn proposal counts as a change too: told +25 and now none compares kNoMs with 25
    // and is sent. An equal pair ends here, which keeps repeated saves quiet.
    if ((ok ? ms : kNoMs) == app.anc.told) return;
  }
  sendOwnTune();
}

// Replaces the waiting timer with one for the current proposal, if there is one.
void Timing::armProposalLapseLocked() {
  if (app.anc.lapse) app.anc.lapse->Stop();
  app.anc.lapse.reset();
  // Raised before the early return, so a callback already under way is void even when no new timer
  // follows.
  const int64_t gen = ++app.anc.lapseGen;
  if (!app.anc.a.HasProposal(app.now())) return;
  app.anc.lapse = app.timers().After(kProposalLapseMs, [this, gen] { proposalLapsed(gen); });
}

// Sends the tune once more after the proposal's life has run out; tuneToTellLocked works out the
// proposal afresh, so the expired one drops off the desk.
void Timing::proposalLapsed(int64_t gen) {
  {
    std::lock_guard lock(app.mu);
    if (gen != app.anc.lapseGen || app.role == 0) return;
    app.anc.lapse.reset();
  }
  sendOwnTune();
}

void Timing::OnTuneProposals(const party::MsById& proposals) {
  {
    std::lock_guard lock(app.mu);
    app.anc.props = proposals;
  }
  app.emit({{"m", "deskProps"}, {"p", msObject(proposals)}});
}

// Adds the host's own proposal to those of the members, over any entry under its own id. The same
// table is kept and returned.
party::MsById Timing::hostDeskProps(const party::MsById& proposals) {
  const std::string me = app.ownId();
  std::lock_guard lock(app.mu);
  party::MsById desk = proposals;
  if (auto [ms, ok] = ownProposalLocked(); ok) desk[me] = ms;
  app.anc.props = desk;
  return desk;
}

// Clears what belonged to the party and takes the song's trim out of the tune, while the anchor
// goes on to the next party.
void Timing::anchorPartyEnded() {
  int64_t trim = 0, tune = 0;
  {
    std::lock_guard lock(app.mu);
    app.listening().handHoldDropLocked();
    app.anc.a.ForgetEvidence();
    app.anc.a.NewParty();
    // Stopped before the whole run is replaced below, which drops this pointer.
    if (app.anc.lapse) app.anc.lapse->Stop();
    // Read now, because the fresh run starts with a trim of 0.
    trim = app.anc.trim;
    // Everything of the party and its songs goes; the anchor, the carry's share and the
    // generation (so that a timer already due stays harmless) are kept.
    anchorRun fresh;
    fresh.a = std::move(app.anc.a);
    fresh.lapseGen = app.anc.lapseGen + 1;
    fresh.carryPct = app.anc.carryPct;
    fresh.told = kNoMs;
    app.anc = std::move(fresh);
    ps.ownTuneLast = 0;
    ps.ownTuneSeen = false;
    ps.ownTuneSettleUntil = 0;
    // A later take-over must not switch the 3D room of a party gone on for the next one.
    app.songs().room3dForgetLocked();
    app.settings->Set([&](SettingsFields& s) {
      // A tune of +45 with a trim of +15 goes back to +30, the value without the song.
      if (trim != 0) s.NudgeMs = clampTune(s.NudgeMs - trim);
      s.SongTrimMs = 0;
      tune = s.NudgeMs;
    });
  }
  app.emit({{"m", "deskProps"}, {"p", wire::Object{}}});
  if (trim == 0) return;
  app.settings->Save();
  app.rec->Note("SYNC",
                fmt::format("🎚 the party is over: the song's trim ({:+d} ms) goes with it — "
                            "this PC is back at {:+d} ms",
                            trim, tune));
  app.emit({{"m", "nudge"}, {"ms", tune}});
}

}  // namespace palimbrosa::app
