// A round's correction of this PC's tune: refused while held by hand or past any measurement's
// reach, held while the deck's new holder proves its rounds, kept on the anchor's leash (whose
// agreeing wishes step or propose), fed into the song trim, and said in words.
#include "app/listening/calhold.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "app/listening/listening.h"
#include "app/party/party.h"
#include "app/timing/timing.h"
#include "wire/guard.h"

namespace palimbrosa::app {

// Carries a round's correction from its arrival to a saved tune. anchorCalAdj picks this PC's
// entry out of the round's map, calAdjTake judges it, and answerCalAdj then reports. The judging
// goes through gates in a fixed order: tune lock, zero, reach, hand hold, leash; what is left is
// added to NudgeMs and may shift the song's trim too. handHoldDeck arms the hold when the deck
// moves. Hold, anchor and trim are all changed under App::mu, while notes, saving and sending wait
// until it is released.
int64_t medianOf(std::vector<int64_t> list) {
  if (list.empty()) return 0;
  std::sort(list.begin(), list.end());
  const size_t mid = list.size() / 2;
  if (list.size() % 2 == 1) return list[mid];
  return (list[mid - 1] + list[mid]) / 2;
}

// The caller holds App::mu. A fresh record clears the run along with the flag, so old corrections
// cannot count towards a later hold.
void Listening::handHoldDropLocked() {
  app.anc.hand = handHold{};
}

// Takes App::mu itself, unlike handHoldDropLocked. An empty why ends the hold without a note.
void Listening::handHoldEnd(const std::string& why) {
  bool was = false;
  {
    std::lock_guard lock(app.mu);
    was = app.anc.hand.on;
    handHoldDropLocked();
  }
  if (was && !why.empty()) app.rec->Note("BRAIN", "🎛 this PC's place no longer holds: " + why);
}

// With the deck here or nowhere, the hold ends. When this PC hosts and gives the deck away, a hold
// is armed if the party was together; in the remaining cases an existing hold stays but its run
// starts over.
void Listening::handHoldDeck(const std::string& from, const std::string& to) {
  const std::string me = app.ownId();
  int r = 0;
  std::string name;
  {
    std::lock_guard lock(app.mu);
    r = app.role;
    for (const wire::Member& m : app.members)
      if (m.Id == to) name = wire::Text(m.Name, 24);
  }
  if (to.empty() || to == me) {
    handHoldEnd("");
    return;
  }
  if (from != me || r != 1) {
    // The deck moved on between others: the hold stays, but a run begun for another holder's
    // rounds says nothing of the new one's.
    std::lock_guard lock(app.mu);
    if (app.anc.hand.on) {
      app.anc.hand.run.clear();
      if (!name.empty()) app.anc.hand.to = name;
    }
    return;
  }
  bool together = false;
  {
    // App::mu was released with the block above, because lv.mu is never taken while it is held.
    std::lock_guard lock(lv.mu);
    // Without a settled solve, a residual of -40 still counts as together and 41 does not; an
    // unknown one never does.
    together = lv.settled ||
               (lv.lastResidual != kLiveUnknown && std::llabs(lv.lastResidual) <= kTogetherResidualMs);
  }
  if (!together) return;
  const std::string who = name.empty() ? wire::Text(to, 24) : name;
  {
    std::lock_guard lock(app.mu);
    app.anc.hand = handHold{true, app.now(), who, {}};
  }
  app.rec->Note("BRAIN",
                fmt::format("🎛 the deck went to {} with the party found together around this "
                            "PC — this PC's place holds: a round of {}'s moves it only once "
                            "{} in a row agree",
                            who, who, kHandHoldAgree));
}

// The caller holds App::mu and c is not 0. True means c must not be applied; false with a note
// means the run is complete and the hold gone. Corrections of 100, 110 and 120 hold the first two;
// the third passes as 120 itself, the median 110 serving only the note.
std::pair<bool, std::string> Listening::handHoldLocked(int64_t c, int64_t t) {
  handHold& h = app.anc.hand;
  if (!h.on) return {false, ""};
  // Age is looked at only when a correction comes in; one of exactly 600000 ms still holds.
  if (t - h.since > kHandHoldLifeMs) {
    handHoldDropLocked();
    return {false, ""};
  }
  if (!h.run.empty()) {
    const int64_t med = medianOf(h.run);
    // After a run of 100, a correction of 150 is 50 away and clears it; after 30, one of -10 is
    // near enough but has the other sign. The new correction then starts the next run as its first
    // entry.
    if (std::llabs(c - med) > kHandHoldNearMs || (med > 0) != (c > 0)) h.run.clear();
  }
  h.run.push_back(c);
  if (h.run.size() < kHandHoldAgree)
    return {true,
            fmt::format("🎛 a round of {}'s asked this PC for {} ms — its place holds since "
                        "the deck left it with the party together ({} of {} agreeing "
                        "rounds)",
                        h.to, plusMs(c), h.run.size(), kHandHoldAgree)};
  const int64_t med = medianOf(h.run);
  // h refers to the very record the drop resets, so the name is copied first.
  const std::string to = h.to;
  handHoldDropLocked();
  return {false, fmt::format("🎛 {} rounds of {}'s in a row agree ({} ms): this PC's place no "
                             "longer holds — this correction is judged as any other",
                             kHandHoldAgree, to, plusMs(med))};
}

void Listening::anchorCalAdj(const party::MsById& adj) {
  const std::string me = app.ownId();
  auto entry = adj.find(me);
  // A map without this PC's id changes nothing and gets no answer.
  if (me.empty() || entry == adj.end()) return;
  calAdjTake(entry->second);
  // Taken or refused, the host hears where this PC stands now.
  app.partyFacet().answerCalAdj();
}

void Listening::calAdjTake(int64_t c) {
  const int64_t t = app.now();

  // Held from the first gate through the settings update, so lock, anchor, trim and tune are
  // judged as one state. The early returns release it before writing their notes.
  std::unique_lock lock(app.mu);
  if (app.tuneLockedV) {
    const int64_t n = ++app.tn.refused;
    lock.unlock();
    // Written for refusals 1, 10, 20 and so on.
    if (n == 1 || n % 10 == 0)
      app.rec->Note("BRAIN",
                    fmt::format("tune LOCKED — a round's correction ({} ms) was refused; {} "
                                "refused so far",
                                plusMs(c), n));
    return;
  }
  // Returns ahead of the hold, so a round in step neither adds to a run nor clears it.
  if (c == 0) {
    lock.unlock();
    app.rec->Note("SYNC", "🎤 auto-tune: this PC is in step");
    app.noteKey("CAL_IN_STEP");
    return;
  }
  // Exactly 500 either way still passes. Standing before the hold, this keeps an outlier from
  // clearing or joining its run.
  if (c < -kCalAdjReachMs || c > kCalAdjReachMs) {
    lock.unlock();
    app.rec->Note("WARN",
                  fmt::format("🎤 a round's correction of {:+d} ms is past any measurement's "
                              "reach — refused",
                              c));
    return;
  }

  int64_t nudge = 0;
  bool owned = false;
  app.settings->Read([&](const SettingsFields& s) {
    nudge = s.NudgeMs;
    owned = s.NudgeOwned;
  });
  auto [held, holdNote] = handHoldLocked(c, t);
  if (held) {
    lock.unlock();
    app.rec->Note("BRAIN", holdNote);
    return;
  }

  livesync::SyncAnchor& a = app.anc.a;
  int64_t move = a.Allow(nudge, c);
  // The proposal is read before NoteClamped, which may change it; the comparisons below need the
  // old value and time.
  const bool hadProposal = a.HasProposal(t);
  const int64_t oldProposal = a.ProposalMs(), oldProposalAt = a.ProposalAtMs();
  std::vector<std::string> brain;
  if (!holdNote.empty()) brain.push_back(holdNote);
  bool stepped = false;
  // A move smaller than c means the leash cut it. NoteClamped then gets the full place wanted:
  // with a tune of 20 and c at 100 that is 120, passed through clampTune.
  if (std::llabs(move) < std::llabs(c)) {
    const bool wasPerson = a.IsHuman();
    stepped = a.NoteClamped(clampTune(nudge + c), t, songKeyOf(app.state));
    if (stepped) {
      brain.push_back(fmt::format(
          "anchor stepped: {} agreeing rounds wanted {} ms, beyond the old leash — the party had "
          "moved and the old verdict described a room that no longer exists{}",
          kHandHoldAgree, plusMs(c),
          wasPerson ? fmt::format(" (🎛 a person's value: offered on the desk for {} s and "
                                  "nobody answered)",
                                  a.UnattendedStepMs / 1000)
                    : ""));
      // Once the anchor has stepped, the whole correction applies instead of the part the old
      // leash allowed.
      move = c;
    } else if (a.HasProposal(t) &&
               !(hadProposal && std::llabs(a.ProposalMs() - oldProposal) < kHandHoldNearMs)) {
      // Said for a new proposal or one that shifted by 45 ms or more, so rounds that keep asking
      // for nearly the same place do not repeat it.
      brain.push_back(
          fmt::format("🎛 {} agreeing rounds want this PC at {} ms, beyond the leash of a "
                      "person's {} ms — it "
                      "stays inside the leash; the desk offers it (one tap), the person decides",
                      kHandHoldAgree, a.ProposalMs(), a.Ms()));
    }
  } else if (move != 0) {
    a.NoteInside();
  }
  const bool live = a.HasProposal(t);
  const bool proposalChanged =
      live != hadProposal || (hadProposal && a.ProposalMs() != oldProposal);
  // The same proposal made again at a later time re-arms the lapse too, although proposalChanged
  // stays false.
  if (proposalChanged || (live && a.ProposalAtMs() != oldProposalAt))
    app.timing().armProposalLapseLocked();

  const int64_t oldTrim = app.anc.trim;
  int64_t next = nudge;
  std::string forgetNote;
  if (move != 0) {
    next = clampTune(nudge + move);
    // clampTune may shorten the move, so the trim follows what was really applied.
    const int64_t diff = next - nudge;
    if (stepped) {
      forgetNote = app.timing().startErrsForgetLocked("the anchor stepped",
                                                      "is part of the stepped anchor now");
      // The step takes the trim in, so it is zeroed here; oldTrim keeps the figure for the note.
      app.anc.trim = 0;
      app.anc.trimHeard = false;
    } else if (app.timing().trimEarlyLocked()) {
      // The tune and the trim grow by the same amount, which leaves the handset tune alone: from
      // 30 with no trim, a diff of 12 gives 42 with a trim of 12, and 42 - 12 is still 30.
      app.anc.trim += diff;
      app.anc.trimHeard = true;
      app.anc.trimRef = app.anc.winRef;
    } else if (app.anc.trim != 0 && (diff > 0) != (app.anc.trim > 0)) {
      // A round against the song's trim eats into it, never past 0.
      app.anc.trim = std::llabs(app.anc.trim) < std::llabs(diff) ? 0 : app.anc.trim + diff;
      // With a trim of 20, a diff of -8 leaves 12, while -30 leaves 0 and the other -10 lands in
      // the handset tune.
      app.anc.trimHeard = true;
      app.anc.trimRef = app.anc.winRef;
    }
    const std::string path = app.timing().tunePathLocked();
    const int64_t trim = app.anc.trim;
    app.settings->Set([&](SettingsFields& s) {
      // A tune not yet owned becomes owned even if clamping left its value unchanged.
      if (next != nudge || !owned) {
        s.NudgeOwned = true;
        s.NudgeMs = next;
        s.NudgePath = path;
      }
      s.SongTrimMs = trim;
    });
  }
  // Copied under the lock, since the notes below are written without it.
  const int64_t trim = app.anc.trim;
  const int64_t anchorMs = a.Ms();
  const char* whose = a.IsHuman() ? "a person's" : "the app's own";
  const int r = app.role;
  lock.unlock();

  for (const std::string& line : brain)
    app.rec->Note("BRAIN", line);
  if (stepped) {
    app.timing().saveAnchor();
    app.noteKey("CAL_RETUNED");
  }
  if (move != 0) {
    app.settings->Save();
    std::string moved = "🎤 auto-tune moved this PC by " + plusMs(next - nudge) + " ms";
    if (nudge + c != next)
      moved += fmt::format(" (the round asked {} ms: the leash of {} {:+d} ms)", plusMs(c), whose,
                           anchorMs);
    app.rec->Note("SYNC", moved);
    if (stepped && oldTrim != 0) {
      app.rec->Note("SYNC",
                    fmt::format("🎚 this song's trim ({:+d} ms) is part of the stepped anchor "
                                "now — no song takes it off",
                                oldTrim));
    } else if (trim != oldTrim) {
      app.rec->Note("SYNC",
                    fmt::format("🎚 this song's trim {:+d} ms — the round heard this song's "
                                "start (the start's error goes with the song); the handset "
                                "tune stays {:+d} ms",
                                trim, next - trim));
    }
    if (!forgetNote.empty()) app.rec->Note("SYNC", forgetNote);
    if (next != nudge) {
      app.rec->Note("SYNC", fmt::format("this PC set to {:+d} ms (auto-tune)", next));
      app.emit({{"m", "nudge"}, {"ms", next}});
    }
    app.noteKey("CAL_TUNED", {{"ms", plusMs(next - nudge)}});
  } else {
    app.rec->Note("SYNC", fmt::format("🎤 auto-tune asked {} ms — this PC stays at {:+d} ms, on the "
                                      "leash of {} {:+d} ms",
                                      plusMs(c), nudge, whose, anchorMs));
  }
  // Only the host sends from here, and only when its tune or proposal changed; anchorCalAdj calls
  // answerCalAdj whatever the outcome.
  if (r == 1 && (next != nudge || proposalChanged)) app.timing().sendOwnTune();
}

void Listening::OnCalAdj(const party::MsById& adj) {
  anchorCalAdj(adj);
}

}  // namespace palimbrosa::app
