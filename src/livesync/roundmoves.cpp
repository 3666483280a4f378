/*
 * Turns the readings of one solved round into the corrections to send. DecideDesk takes proposals
 * from plain or fromBrain, holds back big jumps while Locked, applies the trust, reversal, floor
 * and walk limits, and then tells the brain where a planned move went out differently. Pending,
 * LastApplied, Walked and Fresh carry over between rounds, while Held, InPlace and the counts
 * describe the latest decision. Proposals are positive for a late device; planned keeps the
 * brain's opposite sign, so the two meet with a minus.
 */
#include "livesync/roundmoves.h"

#include <algorithm>

#include "livesync/jsem.h"

namespace palimbrosa::livesync {
namespace {

constexpr int64_t kSmallJumpMs = 60;
constexpr int64_t kAgreeingJumpMs = 50;
constexpr int64_t kBrainFloorMs = 6;

// Why a proposal was not sent, or how it was.
enum class Outcome {
  Held,
  NotProven,
  WalkUsed,
  HeldForSong,
  UnderFloor,
  WalkReached,
  Halved,
  Sent
};

bool marked(const IdMap<bool>& m, std::string_view id) {
  const auto it = m.find(id);
  return it != m.end() && it->second;
}

// kNone is the lowest int64_t, which labs cannot negate, so this test has to come before any
// arithmetic on AdjMs.
bool counts(const Reading& r) {
  return r.Usable && r.AdjMs != kNone;
}

// A second line for a device replaces the first in its old place, so the report keeps one line per
// device.
void note(RoundMoves::Notes& notes, std::string_view id, std::string text) {
  for (auto& [noted, line] : notes) {
    if (noted == id) {
      line = std::move(text);
      return;
    }
  }
  notes.emplace_back(std::string(id), std::move(text));
}

}  // namespace

std::string signedText(int64_t n) {
  std::string text = std::to_string(n);
  if (n > 0) text.insert(text.begin(), '+');
  return text;
}

// LastApplied and Walked stay, so after an unlock a reversing move is still halved and the walk
// already used still counts.
void RoundMoves::Unlock() {
  Locked = false;
  Pending.clear();
}

void RoundMoves::Forget() {
  Unlock();
  LastApplied.clear();
  Walked.clear();
  Fresh.clear();
}

// The room may stay Locked for the others; the Fresh mark lets this device's next big jump through
// without a second round. DecideDesk removes the mark once a usable reading of the device has been
// through a decision.
void RoundMoves::ForgetId(std::string_view id) {
  const std::string key(id);
  Pending.erase(key);
  LastApplied.erase(key);
  Walked.erase(key);
  Held.erase(key);
  Fresh[key] = true;
}

void RoundMoves::resetCounts() {
  BrainHeld = 0;
  BrainInPlace = 0;
  BrainMoved = 0;
  BrainWorstEst = 0;
  BrainNote.clear();
  InPlace.clear();
}

IdMap<int64_t> RoundMoves::plain(std::span<const Reading> readings, std::string_view refId,
                                 const IdMap<bool>& deskLocked) {
  resetCounts();
  IdMap<int64_t> proposals;
  for (const Reading& r : readings) {
    if (counts(r) && r.AdjMs != 0 && !marked(deskLocked, r.ID)) proposals[r.ID] = r.AdjMs;
  }
  for (const Reading& r : readings) {
    if (!counts(r) || r.ID == refId) continue;
    if (proposals.count(r.ID) != 0) {
      ++BrainMoved;
    } else {
      ++BrainInPlace;
      if (!marked(deskLocked, r.ID)) InPlace[r.ID] = true;
    }
    BrainWorstEst = std::max(BrainWorstEst, labs(jround(r.LagMs)));
  }
  return proposals;
}

IdMap<int64_t> RoundMoves::fromBrain(std::span<const Reading> readings, std::string_view refId,
                                     SyncBrain& brain, int64_t now, IdMap<int64_t>& planned,
                                     const IdMap<bool>& deskLocked, Notes& notes) {
  resetCounts();
  trustNow.clear();
  IdMap<int64_t> proposals;
  for (const Reading& r : readings) {
    if (!counts(r) || r.ID == refId) continue;
    if (marked(deskLocked, r.ID)) {
      ++BrainInPlace;
      note(notes, r.ID,
           "locked by the desk — left where the master put it (heard " +
               std::to_string(jround(r.LagMs)) + " ms)");
      continue;
    }
    ReadingEvidence ev;
    ev.score = r.Score;
    ev.liveliness = r.Liveliness >= 0 ? r.Liveliness : 0.12;
    ev.flatness = r.Flatness >= 0 ? r.Flatness : 0.4;
    // A spread of 50 ms gives 0.75, 200 ms or more gives 0, and a single window, which has no
    // spread, gets 0.5.
    ev.steadiness = r.SpreadMs < 0 ? 0.5 : std::max(0.0, 1 - r.SpreadMs / 200);
    BrainVerdict v = brain.Offer(r.ID, now, r.LagMs, ev);
    trustNow[r.ID] = v.Trust;
    if (v.Move != 0) {
      proposals[r.ID] = -v.Move;
      planned[r.ID] = v.Move;
    }
    if (v.Kind == 1) {
      ++BrainMoved;
    } else if (v.Kind == 2) {
      ++BrainInPlace;
      InPlace[r.ID] = true;
    } else {
      ++BrainHeld;
    }
    BrainWorstEst = std::max(BrainWorstEst, v.Kind == 3 ? labs(jround(r.LagMs)) : labs(v.EstMs));
    note(notes, r.ID, std::move(v.Line));
  }
  return proposals;
}

IdMap<int64_t> RoundMoves::DecideDesk(std::span<const Reading> readings, std::string_view refId,
                                      SyncBrain* brain, int64_t minMs, int64_t now,
                                      const NameOf& nameOf, const IdMap<bool>& deskLocked,
                                      bool brainFloor) {
  IdMap<int64_t> planned;
  Notes notes;
  IdMap<int64_t> proposals =
      brain != nullptr ? fromBrain(readings, refId, *brain, now, planned, deskLocked, notes)
                       : plain(readings, refId, deskLocked);
  IdMap<Outcome> outcome;
  Held.clear();
  if (Locked) {
    for (auto it = proposals.begin(); it != proposals.end();) {
      const auto& [id, m] = *it;
      const auto pending = Pending.find(id);
      // With 120 pending, a new 90 differs by 30 and passes; a new 200 differs by 80, replaces the
      // 120 and waits for yet another round. A pending value survives a round in which its device
      // has no proposal.
      const bool agrees = pending != Pending.end() && labs(pending->second - m) <= kAgreeingJumpMs;
      if (labs(m) <= kSmallJumpMs || marked(Fresh, id) || agrees) {
        if (pending != Pending.end()) Pending.erase(pending);
        ++it;
        continue;
      }
      // A big jump in a room that was in step: checked again next round before it is sent.
      Pending[id] = m;
      Held[id] = true;
      outcome[id] = Outcome::Held;
      // id and m refer into the erased element, so their last use has to come before this.
      it = proposals.erase(it);
    }
  } else {
    Pending.clear();
  }

  const int64_t floor = brain != nullptr && brainFloor ? kBrainFloorMs : minMs;
  IdMap<int64_t> sent;
  for (const auto& [id, m] : proposals) {
    if (brain != nullptr) {
      const auto trust = trustNow.find(id);
      if (trust != trustNow.end() && trust->second < MinTrustToMove) {
        outcome[id] = Outcome::NotProven;
        continue;
      }
      const Track* t = brain->TrackOf(id);
      if (HoldAfterUnshown > 0 && t != nullptr && t->Unshown >= HoldAfterUnshown) {
        outcome[id] = Outcome::HeldForSong;
        continue;
      }
    }
    int64_t r = m;
    Outcome how = Outcome::Sent;
    const auto last = LastApplied.find(id);
    if (last != LastApplied.end() && ((last->second > 0 && m < 0) || (last->second < 0 && m > 0))) {
      // After a sent 40, a proposal of -30 becomes -15. The division drops the fraction: -7 gives
      // -3.
      r = m / 2;
      how = Outcome::Halved;
    }
    // Tested after the halving: with a floor of 6 a reversing -10 shrinks to -5 and is dropped.
    // LastApplied then keeps the older move, so the next proposal that way is halved again.
    if (labs(r) < floor) {
      outcome[id] = Outcome::UnderFloor;
      continue;
    }
    if (brain != nullptr && SongBudgetMs > 0) {
      const auto walked = Walked.find(id);
      const int64_t w = walked == Walked.end() ? 0 : walked->second;
      // The walk is a signed sum, so a move back frees budget. With 50 walked, a budget of 60 and
      // r 40, the sum is capped at 60 and d is 10. If the budget was lowered below the walk, d can
      // point against r; the test below refuses that, and a rest under the floor too.
      const int64_t d = std::clamp(w + r, -SongBudgetMs, SongBudgetMs) - w;
      if (d == 0 || (d > 0 && r <= 0) || (d <= 0 && r > 0) || labs(d) < floor) {
        outcome[id] = Outcome::WalkUsed;
        continue;
      }
      if (d != r) {
        r = d;
        how = Outcome::WalkReached;
      }
      Walked[id] = w + r;
    }
    sent[id] = r;
    outcome[id] = how;
  }
  for (const auto& [id, r] : sent)
    LastApplied[id] = r;

  if (brain != nullptr) {
    for (const auto& [id, g] : planned) {
      const auto s = sent.find(id);
      const int64_t moved = s == sent.end() ? 0 : -s->second;
      // A planned -40 that went out halved as 20 is reported as -20, an unsent one as 0; a move
      // sent as planned makes no call.
      if (moved != g) brain->Applied(id, g, moved);
    }
    for (const auto& [id, text] : notes) {
      std::string name = nameOf ? nameOf(id) : std::string();
      if (name.empty()) name = id;
      if (!BrainNote.empty()) BrainNote += '\n';
      BrainNote += name + ": " + text;
      const auto how = outcome.find(id);
      if (planned.count(id) == 0 || how == outcome.end()) continue;
      const int64_t r = sent.count(id) != 0 ? sent.at(id) : 0;
      switch (how->second) {
        case Outcome::Held:
          BrainNote += " → held: a jump that big is checked again next round";
          break;
        case Outcome::NotProven:
          BrainNote +=
              " → not sent: readings in this room have not proven themselves yet (trust under " +
              std::to_string(jround(MinTrustToMove * 100)) + "%)";
          break;
        case Outcome::WalkUsed:
          BrainNote += " → not sent: this song's walk of " + std::to_string(SongBudgetMs) +
                       " ms is used — the readings keep asking for more than they can show";
          break;
        case Outcome::HeldForSong:
          BrainNote += " → held for this song: the last " + std::to_string(HoldAfterUnshown) +
                       " moves did not show in the readings (the microphones hear the other "
                       "speakers more than this phone)";
          break;
        case Outcome::UnderFloor:
          BrainNote += " → not sent (under the " + std::to_string(floor) + " ms floor)";
          break;
        case Outcome::WalkReached:
          BrainNote += " → sent " + signedText(r) + " ms (the song's walk of " +
                       std::to_string(SongBudgetMs) + " ms reached)";
          break;
        case Outcome::Halved:
          BrainNote += " → sent halved, " + signedText(r) + " ms (it reverses the last one)";
          break;
        case Outcome::Sent:
          BrainNote += " → sent " + signedText(r) + " ms";
          break;
      }
    }
  }

  int usable = 0;
  int big = 0;
  for (const Reading& r : readings) {
    if (!counts(r)) continue;
    Fresh.erase(r.ID);
    ++usable;
    if (labs(r.AdjMs) >= minMs && !marked(deskLocked, r.ID)) ++big;
  }
  // Judged on the raw adjustments against minMs, even when the moves use the brain floor; a usable
  // reading of the reference counts toward the two. A round that only holds a jump sends nothing
  // and leaves the room Locked, so the next round can confirm it.
  if (usable >= 2 && big == 0) {
    Locked = true;
  } else if (!sent.empty()) {
    Locked = false;
  }
  return sent;
}

}  // namespace palimbrosa::livesync
