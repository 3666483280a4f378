/*
 * Keeps one tune value and decides when it may move. Allow only reads it to trim a change, while
 * NoteClamped gathers the wishes that go past the leash and moves the anchor once they agree. Such
 * a step, FollowManual and Confirm all go through take, which also drops the gathered evidence.
 * That evidence is the streak of agreeing wishes and the proposal, which arises only against a
 * person's anchor and remembers since when it has stood. The JSON pair carries just a person's
 * anchor.
 */
#include "livesync/anchor.h"

#include <algorithm>

#include "livesync/jsem.h"
#include "livesync/jsonvalue.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace {

constexpr int64_t kProposalLifeMs = 600000;
constexpr int64_t kAgreeMs = 45;
constexpr int64_t kConfirmNearMs = 90;
constexpr int64_t kMaxStoredMs = 900;
constexpr int kTrackUnits = 64;
constexpr int kPathUnits = 48;

}  // namespace

std::string AnchorPathKey(std::string_view p) {
  return guardText(p, kPathUnits);
}

bool SyncAnchor::HasProposal(int64_t now) const {
  return proposed && now - proposalAt >= 0 && now - proposalAt <= kProposalLifeMs;
}

int64_t SyncAnchor::Allow(int64_t current, int64_t delta) const {
  if (!set || delta == 0) return delta;
  // With the anchor at 0 and a leash of 90, a change of +30 from 80 is cut to +10, because the
  // target stops at 90.
  const int64_t target = std::clamp(current + delta, ms - LeashMs, ms + LeashMs);
  const int64_t d = target - current;
  // From 200, a change of +10 would clamp to 90, which is a move of -110, so it becomes 0.
  if ((delta > 0 && d < 0) || (delta < 0 && d > 0)) return 0;  // never turned round
  // A tune already outside the leash may come back toward it by the whole amount asked.
  return labs(d) <= labs(delta) ? d : delta;
}

bool SyncAnchor::NoteClamped(int64_t want, int64_t now, std::string_view wishTrack) {
  if (!set) return false;
  if (labs(want - ms) <= LeashMs) {
    clampedStreak = 0;
    endProposal();
    return false;
  }
  // An expired proposal, or one dated later than now, takes the streak with it, so this wish
  // counts as the first again.
  if (proposed && (now < proposalAt || now - proposalAt > kProposalLifeMs)) {
    endProposal();
    clampedStreak = 0;
  }
  if (clampedStreak > 0 && now - lastClampedAt > kProposalLifeMs) clampedStreak = 0;
  lastClampedAt = now;
  const bool above = want - ms > 0;
  // Each wish is compared with the one before it, not with the first, so a streak may drift in
  // steps of up to 45 ms as long as it stays on one side of the anchor.
  if (clampedStreak > 0 && above == (clampedWantMs - ms > 0) &&
      labs(want - clampedWantMs) <= kAgreeMs) {
    ++clampedStreak;
  } else {
    clampedStreak = 1;
  }
  if (proposalSince != 0 && (proposalMs - ms > 0) != above) endProposal();
  clampedWantMs = want;
  const bool near = proposalSince != 0 && labs(want - proposalMs) <= kAgreeMs;
  const bool waitsUnattended = human && UnattendedStepMs > 0;
  // The app's own anchor steps on the third agreeing wish. Once a proposal stands, a wish near it
  // is enough, so a single stray wish on the same side does not stop it.
  if (clampedStreak <= 2 && !(waitsUnattended && near)) return false;
  if (waitsUnattended) {
    // proposalMs follows the wishes, so the origin limits how far they may creep during one wait:
    // more than a leash away, the wait starts over. The time is at least 1 because 0 means no
    // proposal.
    if (proposalSince == 0 || labs(want - proposalOrigin) > LeashMs) {
      proposalSince = std::max<int64_t>(now, 1);
      proposalOrigin = want;
    }
    proposed = true;
    proposalMs = want;
    proposalAt = now;
    // Wishes for 150 every 10 s from 1 s on, against a person's anchor at 0, open the proposal at
    // 21 s and step at 51 s.
    if (now - proposalSince < UnattendedStepMs) return false;
  }
  // The anchor is the app's own from here on, so the next step needs no unattended wait.
  take(want, now, false);
  if (!wishTrack.empty()) track = std::string(wishTrack);
  confirms = 0;
  return true;
}

void SyncAnchor::NoteInside() {
  endProposal();
}

void SyncAnchor::ForgetEvidence() {
  clampedStreak = 0;
  endProposal();
}

void SyncAnchor::take(int64_t value, int64_t now, bool byPerson) {
  set = true;
  human = byPerson;
  carried = false;
  ms = value;
  atMs = now;
  clampedStreak = 0;
  endProposal();
}

void SyncAnchor::FollowManual(int64_t value, int64_t now, std::string_view manualTrack) {
  take(value, now, true);
  if (!manualTrack.empty()) track = std::string(manualTrack);
}

void SyncAnchor::Confirm(int64_t value, int64_t now, std::string_view confirmedTrack) {
  // This must come before take, which overwrites the ms compared here.
  if (set && human && labs(value - ms) <= kConfirmNearMs) {
    ++confirms;
  } else {
    confirms = 1;
  }
  take(value, now, true);
  track = std::string(confirmedTrack);
}

void SyncAnchor::Propose(int64_t value, int64_t now, std::string_view proposedTrack) {
  if (set && human) return;
  set = true;
  human = false;
  ms = value;
  atMs = now;
  track = std::string(proposedTrack);
  endProposal();
}

void SyncAnchor::Clear() {
  set = false;
  human = false;
  carried = false;
  ms = 0;
  atMs = 0;
  track.clear();
  path.clear();
  confirms = 0;
  // clampedWantMs may keep its old value, as NoteClamped compares with it only while the streak is
  // above 0.
  clampedStreak = 0;
  endProposal();
}

void SyncAnchor::NewParty() {
  if (set && human) {
    carried = true;
  } else {
    Clear();
  }
}

bool SyncAnchor::DemoteCarried() {
  if (carried && human) {
    // The value and track stay, but Propose may now replace them.
    human = false;
    carried = false;
    confirms = 0;
    clampedStreak = 0;
    endProposal();
    return true;
  }
  carried = false;
  return false;
}

AnchorSnap SyncAnchor::Snapshot() const {
  // Filled by position, so the order must match the fields of AnchorSnap. The proposal is left
  // out, and after Restore its wait begins afresh.
  return AnchorSnap{set,      human,         carried,       ms,           atMs, track, path,
                    confirms, clampedStreak, clampedWantMs, lastClampedAt};
}

bool SyncAnchor::Same(const AnchorSnap& snap) const {
  return set == snap.set && human == snap.human && ms == snap.ms && confirms == snap.confirms &&
         track == snap.track && path == snap.path;
}

void SyncAnchor::Restore(const AnchorSnap& snap) {
  set = snap.set;
  human = snap.human;
  carried = snap.carried;
  ms = snap.ms;
  atMs = snap.atMs;
  track = snap.track;
  path = snap.path;
  confirms = snap.confirms;
  clampedStreak = snap.clampedStreak;
  clampedWantMs = snap.clampedWantMs;
  lastClampedAt = snap.lastClampedAt;
  endProposal();
}

std::string SyncAnchor::ToJSON() const {
  std::string out = "{\"set\":";
  // The key holds human, so the app's own anchor reads back as unset.
  out += human ? "true" : "false";
  out += ",\"ms\":" + std::to_string(ms);
  out += ",\"n\":" + std::to_string(confirms);
  out += ",\"t\":" + wire::Quote(guardText(track, kTrackUnits));
  out += ",\"p\":" + wire::Quote(guardText(path, kPathUnits));
  out += '}';
  return out;
}

SyncAnchor SyncAnchorFromJSON(std::string_view text) {
  SyncAnchor a;
  if (text.empty()) return a;
  const auto o = wire::Decode(text);
  if (!o.ok()) return a;
  if (optBool(field(*o, "set")) != true) return a;
  const int64_t ms = optLong(field(*o, "ms")).value_or(0);
  if (labs(ms) > kMaxStoredMs) return a;
  // A missing count reads as 1. atMs stays 0, since the stored form has no time.
  const int64_t confirms = std::clamp<int64_t>(optInt(field(*o, "n")).value_or(1), 1, 99);
  a.set = true;
  a.human = true;
  a.carried = true;
  a.ms = ms;
  a.confirms = static_cast<int32_t>(confirms);
  a.track = guardText(optString(field(*o, "t")).value_or(""), kTrackUnits);
  a.path = guardText(optString(field(*o, "p")).value_or(""), kPathUnits);
  return a;
}

}  // namespace palimbrosa::livesync
