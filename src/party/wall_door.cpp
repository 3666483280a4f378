/*
 * Decides whether a guest's request to count down to, raise or change a screen wall goes through,
 * and how long a refused guest waits. A countdown enters by wallGuestCountdown, which spends a
 * start and records its panels and t0; the wall that follows enters by wallGuestMerge, where raise
 * can recognise it and charge no second start. Both check who left and who asked before they reach
 * the buckets in the shared wallDoorBooks, so a refusal on those grounds costs nothing. The
 * refusal code then selects the wait and the texts for the guest and the log.
 */
#include "party/wall_door.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/wallcells.h"

namespace palimbrosa::party {
namespace {

// New book entries take their counts from the defaults of wallStart and wallMove in the header (3
// and 8), so these limits and those defaults must change together.
constexpr int kFullStarts = 3;
constexpr int64_t kStartEveryMs = 30000;
constexpr int kFullMoves = 8;
constexpr int64_t kMoveEveryMs = 20000;
// Each book remembers this many guests before it forgets the idle ones.
constexpr size_t kWallGuests = 64;
// A running countdown holds the next one back until this long after its t0.
constexpr int64_t kPrepHoldMs = 2500;
// A counted countdown's own wall must come within this long after its t0.
constexpr int64_t kOwnWallMs = 10000;
// The refusal text in wallDoorLine says "half a minute" in words and must follow this value.
constexpr int64_t kSaidNoMs = 30000;
constexpr int64_t kAskCountsMs = 60000;
// A guest's countdown may run at most this far ahead.
constexpr int64_t kGuestAheadMs = 8000;
// A panel's "off" this soon after it took itself out is its own screen going dark.
constexpr int64_t kLeftCountsMs = 15000;

// As sets, two id lists compare equal whatever their order or repeats, so a guest may rearrange
// the panels between its countdown and its wall.
wallIdSet wallSetOf(const std::vector<std::string>& ids) {
  return wallIdSet(ids.begin(), ids.end());
}

// Forgets the idle guests of a full book, and all of them when that is not enough.
template <typename Book, typename Idle>
void wallRoomFor(Book& guests, Idle idle) {
  // Runs before an insert, so a reference taken from the same book earlier may dangle afterwards.
  // An idle guest can go without loss, because a fresh entry starts out just as full.
  if (guests.size() < kWallGuests) return;
  for (auto it = guests.begin(); it != guests.end();)
    it = idle(it->second) ? guests.erase(it) : std::next(it);
  if (guests.size() >= kWallGuests) guests.clear();
}

// The seconds of a wait as the reasons and notes give them: rounded up, at least 1.
int64_t waitSeconds(int64_t waitMs) {
  // 18001 ms gives 19 s, so a guest that waits the stated time is not early; 0 ms still reads as 1
  // s.
  const int64_t s = (waitMs + 999) / 1000;
  return s <= 0 ? 1 : s;
}

// Charges a countdown whose wall never came, refills, and spends one start: kWallOk, or why it
// cannot.
int wallSpendStart(wallStart& e, int64_t now, bool hasChanges) {
  // The charge comes before the refill, so time already passed can pay for it. With 2 left, at 0
  // and now 40000, the charge leaves 1, the refill gives 2 with at 30000, and this start leaves 1.
  // With none left the charge goes to -1, a debt that needs two refills before the next start.
  if (e.owed != 0) {
    // A countdown whose wall never came costs one more start.
    --e.left;
    e.owed = 0;
    e.plan.reset();
  }
  wallRefill(e.left, e.at, now, kFullStarts, kStartEveryMs);
  if (e.left <= 0) return kWallStartsSpent;
  // Tested before the spend, so a guest without changes keeps its start; the charge and refill
  // above stand all the same.
  if (!hasChanges) return kWallMovesSpent;
  // A full bucket starts its refill from this start.
  if (e.left >= kFullStarts) e.at = now;
  --e.left;
  return kWallOk;
}

}  // namespace

void wallRefill(int& left, int64_t& at, int64_t now, int full, int64_t stepMs) {
  // A full bucket leaves at as it was, possibly long ago. That is why whoever spends from a full
  // bucket must set at to now; otherwise the old time would refill the spent unit at once.
  if (left >= full) {
    left = full;
    return;
  }
  // Time at or before the last refill point adds nothing, so a clock that steps back cannot take
  // units away.
  if (now <= at) return;
  const int64_t n = (now - at) / stepMs;
  if (n <= 0) return;
  if (left + n >= full) {
    left = full;
    at = now;
  } else {
    left += static_cast<int>(n);
    // Moves at by whole steps only, so the rest of the time counts toward the next unit. With 2 of
    // 8 left, at 0, a 20000 ms step and now 50000, the guest gets 2 back and at becomes 40000,
    // leaving 10 s already waited.
    at += n * stepMs;
  }
}

wallStart& wallStarts::of(const std::string& id, int64_t now) {
  if (auto it = guests.find(id); it != guests.end()) return it->second;
  wallRoomFor(guests, [&](wallStart& g) {
    wallRefill(g.left, g.at, now, kFullStarts, kStartEveryMs);
    // A guest with an unsettled countdown is not idle even when full, since dropping it would lose
    // both the charge and the plan.
    return g.left >= kFullStarts && g.owed == 0;
  });
  return guests[id];
}

int wallStarts::countdown(const std::string& id, int64_t now, int64_t t0,
                          const std::vector<std::string>& ids, bool hasChanges) {
  // Holds back everyone, the guest who is counting down included: with prepT0 at 100000, a new
  // countdown is refused up to 102499.
  if (!prepBy.empty() && now < prepT0 + kPrepHoldMs) return kWallForming;
  wallStart& e = of(id, now);
  // Reached when another countdown has replaced this guest's in prepBy, or none is held any more:
  // its own t0 must still pass before it may count down again.
  if (e.owed != 0 && now < e.owed) return kWallForming;
  if (const int code = wallSpendStart(e, now, hasChanges); code != kWallOk) return code;
  e.owed = t0;
  e.plan = wallSetOf(ids);
  prepBy = id;
  prepT0 = t0;
  prepCounted = true;
  return kWallOk;
}

bool wallStarts::ownWall(const std::string& id, int64_t now,
                         const std::vector<std::string>& ids) const {
  const auto it = guests.find(id);
  if (it == guests.end()) return false;
  const wallStart& e = it->second;
  // There is no lower bound, so a wall that comes before t0 also counts as the announced one. With
  // owed at 100000, the last accepted moment is 110000.
  if (e.owed == 0 || now > e.owed + kOwnWallMs) return false;
  return !e.plan || *e.plan == wallSetOf(ids);
}

int wallStarts::raise(const std::string& id, int64_t now, const std::vector<std::string>& ids,
                      bool hasChanges) {
  const bool holding = !prepBy.empty() && now < prepT0 + kPrepHoldMs;
  if (ownWall(id, now, ids)) {
    // Its start was spent at the countdown.
    if (holding && prepBy != id) return kWallForming;
    // This refusal leaves owed and plan in place, so the guest can still raise the announced wall
    // within its window.
    if (!hasChanges) return kWallMovesSpent;
    wallStart& e = guests[id];
    e.owed = 0;
    e.plan.reset();
    if (prepBy == id) prepBy.clear();
    return kWallOk;
  }
  // A guest's own counted countdown also blocks here, because only the announced wall may use it.
  // An uncounted one of its own passes and pays for a start below.
  if (holding && (prepBy != id || prepCounted)) return kWallForming;
  const int code = wallSpendStart(of(id, now), now, hasChanges);
  if (code == kWallOk && prepBy == id) prepBy.clear();
  return code;
}

void wallStarts::raised(const std::string& id, const std::vector<std::string>& ids) {
  if (id.empty()) return;
  if (auto it = guests.find(id); it != guests.end() && it->second.owed != 0) {
    wallStart& e = it->second;
    // Another wall than the one counted down to settles nothing.
    if (e.plan && *e.plan != wallSetOf(ids)) return;
    // Clearing owed keeps the next wallSpendStart from charging this countdown as one whose wall
    // never came; the start it spent is not given back.
    e.owed = 0;
    e.plan.reset();
  }
  if (prepBy == id) prepBy.clear();
}

void wallStarts::emptied(const std::string& id, int64_t now) {
  if (id.empty()) return;
  wallStart& e = of(id, now);
  wallRefill(e.left, e.at, now, kFullStarts, kStartEveryMs);
  // Only a positive count is cut to 0. A debt of -1 stays, and then two steps from now must pass
  // before the next start.
  if (e.left > 0) e.left = 0;
  e.at = now;
}

int64_t wallStarts::waitMs(const std::string& id, int64_t now) const {
  const auto it = guests.find(id);
  if (it == guests.end() || it->second.left >= 1) return 0;
  // Reads the stored count without refilling it. With at 100000 and now 112000, a count of 0 gives
  // 18000 ms and a count of -1 gives 48000 ms; a step already due gives 0.
  return std::max<int64_t>(0, it->second.at + (1 - it->second.left) * kStartEveryMs - now);
}

wallMove& wallMoves::of(const std::string& id, int64_t now) {
  if (auto it = guests.find(id); it != guests.end()) return it->second;
  wallRoomFor(guests, [&](wallMove& g) {
    wallRefill(g.left, g.at, now, kFullMoves, kMoveEveryMs);
    return g.left >= kFullMoves;
  });
  return guests[id];
}

int wallMoves::move(const std::string& id, int64_t now) {
  wallMove& e = of(id, now);
  wallRefill(e.left, e.at, now, kFullMoves, kMoveEveryMs);
  if (e.left <= 0) return kWallMovesSpent;
  // A full bucket starts its refill from this change.
  if (e.left >= kFullMoves) e.at = now;
  --e.left;
  return kWallOk;
}

int wallMoves::left(const std::string& id, int64_t now) {
  const auto it = guests.find(id);
  if (it == guests.end()) return kFullMoves;
  // Asking for the count writes the refill into the entry but spends nothing; only move takes a
  // change.
  wallRefill(it->second.left, it->second.at, now, kFullMoves, kMoveEveryMs);
  return it->second.left;
}

int64_t wallMoves::waitMs(const std::string& id, int64_t now) const {
  const auto it = guests.find(id);
  if (it == guests.end() || it->second.left >= 1) return 0;
  // One step is enough here, since move never takes the count below 0.
  return std::max<int64_t>(0, it->second.at + kMoveEveryMs - now);
}

std::string wallSaidNo(const std::vector<std::string>& ids, const std::string& sender,
                       const wallIdSet& panels, const wallTimes& noAt,
                       const std::map<std::string, std::string, std::less<>>& noTo,
                       const wallTimes& askedAt, int64_t now) {
  if (sender.empty()) return "";
  for (const std::string& id : ids) {
    if (id.empty() || id == sender || panels.contains(id)) continue;
    const auto left = noAt.find(id);
    if (left == noAt.end() || now < left->second || now - left->second >= kSaidNoMs) continue;
    const auto to = noTo.find(id);
    // A leave counts only against the guest whose wall the device left; others may still name it.
    if (to == noTo.end() || to->second != sender) continue;
    const auto asked = askedAt.find(id);
    // An ask in the same millisecond as the leave already lifts the refusal, and wallGuestMerge
    // treats such a tie the same way.
    if (asked != askedAt.end() && asked->second >= left->second) continue;
    return id;
  }
  return "";
}

bool wallSame(const std::vector<std::string>& ids, const std::vector<int>& gx,
              const std::vector<int>& gy, int seam, bool fill, int fillPct,
              const wallLayout& standing) {
  // Without cells on either side the arrangement cannot be compared, so the request counts as a
  // change.
  if (standing.ids.empty() || standing.gx.empty() || standing.gy.empty() || gx.empty() ||
      gy.empty())
    return false;
  // The fill percentage matters only while fill is on, and who made the standing layout is not
  // compared.
  return ids == standing.ids && engine::Canon(gx) == engine::Canon(standing.gx) &&
         engine::Canon(gy) == engine::Canon(standing.gy) && seam == standing.seam &&
         fill == standing.fill && (!fill || fillPct == standing.fillPct);
}

bool wallOnlyBringsIn(const std::vector<std::string>& ids, const std::vector<int>& gx,
                      const std::vector<int>& gy, int seam, bool fill, int fillPct,
                      const wallLayout& standing) {
  if (standing.ids.empty() || gx.size() != ids.size() || gy.size() != ids.size()) return false;
  std::vector<std::string> oldIds;
  std::vector<int> oldGx, oldGy;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Keeps the standing panels in the order and cells of the request. If one was dropped, moved
    // against the others or listed twice, the comparison at the end fails.
    if (std::find(standing.ids.begin(), standing.ids.end(), ids[i]) == standing.ids.end()) continue;
    oldIds.push_back(ids[i]);
    oldGx.push_back(gx[i]);
    oldGy.push_back(gy[i]);
  }
  if (oldIds.size() == ids.size()) return false;
  return wallSame(oldIds, oldGx, oldGy, seam, fill, fillPct, standing);
}

std::vector<int> wallRow(size_t n) {
  std::vector<int> row(n);
  for (size_t i = 0; i < n; ++i)
    row[i] = static_cast<int>(i);
  return row;
}

void wallLeftNote(wallTimes& left, const std::string& id, int64_t now) {
  std::erase_if(left, [&](const auto& e) { return now - e.second > kLeftCountsMs; });
  // Room is made before the insert, so the book ends at 64 at most.
  while (left.size() >= kWallGuests) {
    auto oldest = std::min_element(
        left.begin(), left.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    left.erase(oldest);
  }
  left[id] = now;
}

std::optional<int64_t> wallLeftAt(const wallTimes& left, const std::string& id, int64_t now) {
  const auto it = left.find(id);
  if (it == left.end() || now - it->second > kLeftCountsMs) return std::nullopt;
  return it->second;
}

wallVerdict wallGuestMerge(wallDoorBooks& door, const std::string& sender, const wallAsk& ask,
                           bool wallOn, const wallIdSet& panels, const wallLayout& standing,
                           int64_t now) {
  bool someNew = false;
  bool allAsked = true;
  for (const std::string& id : ask.ids) {
    if (id.empty() || id == sender || panels.contains(id)) continue;
    someNew = true;
    const auto asked = door.askedAt.find(id);
    const bool recent =
        asked != door.askedAt.end() && now >= asked->second && now - asked->second < kAskCountsMs;
    // Taking itself out of a wall after asking takes the ask back.
    const auto left = door.noAt.find(id);
    // The order of the tests matters: recent is true only when an ask was found, so asked is not
    // read past the end of the book.
    if (!recent || (left != door.noAt.end() && left->second > asked->second)) allAsked = false;
  }
  wallVerdict v;
  v.onlyAskers =
      wallOn && someNew && allAsked &&
      wallOnlyBringsIn(ask.ids, ask.gx, ask.gy, ask.seam, ask.fill, ask.fillPct, standing);
  if (!wallSaidNo(ask.ids, sender, panels, door.noAt, door.noTo, door.askedAt, now).empty()) {
    v.code = kWallSaidNo;
  } else if (wallSame(ask.ids, ask.gx, ask.gy, ask.seam, ask.fill, ask.fillPct, standing)) {
    v.code = kWallSame;
  } else if (!wallOn || !allAsked) {
    v.counted = true;
    // raise spends the start right here, so a second call for the same request can cost another
    // one. Changes are only looked at in this function, and none is spent.
    v.code = door.starts.raise(sender, now, ask.ids, door.moves.left(sender, now) > 0);
  } else if (!v.onlyAskers && door.moves.left(sender, now) <= 0) {
    v.code = kWallMovesSpent;
  }
  return v;
}

int wallGuestCountdown(wallDoorBooks& door, const std::string& sender,
                       const std::vector<std::string>& ids, const wallIdSet& panels, int64_t t0,
                       int64_t now) {
  // Only the far side is bounded: a t0 already past goes on to the other checks.
  if (t0 - now > kGuestAheadMs) return kWallTooFar;
  if (!wallSaidNo(ids, sender, panels, door.noAt, door.noTo, door.askedAt, now).empty())
    return kWallSaidNo;
  return door.starts.countdown(sender, now, t0, ids, door.moves.left(sender, now) > 0);
}

int64_t wallWaitMs(const wallDoorBooks& door, const std::string& sender, int code, int64_t now) {
  if (code == kWallMovesSpent) return door.moves.waitMs(sender, now);
  // Any other code gets the wait for a start, though the texts below use it only for
  // kWallStartsSpent.
  return door.starts.waitMs(sender, now);
}

std::string wallRestLine(int64_t waitMs) {
  return fmt::format("🔒 Give the party a moment — this phone can start its next wall in {} s.",
                     waitSeconds(waitMs));
}

std::string wallMoveLine(int64_t waitMs) {
  return fmt::format(
      "🔒 Give the screens a moment — this phone can merge or change its wall again in {} s.",
      waitSeconds(waitMs));
}

std::string wallDoorLine(int code, int64_t waitMs) {
  switch (code) {
    case kWallForming:
      return "🧲 A wall is already forming — give it a moment.";
    case kWallStartsSpent:
      return wallRestLine(waitMs);
    case kWallSaidNo:
      return "🔒 A phone you named took itself out of this phone's wall moments ago — it is not "
             "brought back in for half a minute, unless it asks to join (🧲).";
    case kWallMovesSpent:
      return wallMoveLine(waitMs);
    default:
      return "";
  }
}

std::string wallDoorWords(int code, int64_t waitMs) {
  switch (code) {
    case kWallForming:
      return "a countdown runs (one at a time)";
    case kWallStartsSpent:
      return fmt::format("its walls are spent for now (the next in {} s)", waitSeconds(waitMs));
    case kWallSaidNo:
      return "a phone it named took itself out of its wall moments ago";
    case kWallMovesSpent:
      return fmt::format("its merges and changes are spent for now (the next in {} s)",
                         waitSeconds(waitMs));
    default:
      return "";
  }
}

}  // namespace palimbrosa::party
