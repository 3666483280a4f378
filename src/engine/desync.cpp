/*
 * Offer stores each error and grades the seat from two streaks, and Level reads that grade back
 * while it is fresh; one in-step error clears both streaks at once.
 */
#include "engine/desync.h"

namespace palimbrosa::engine {

namespace {
constexpr int kStreak = 3;
}

Seat NewSeat() {
  return Seat{};
}

int Offer(Seat* seat, int64_t errorMs, int64_t now, bool tight) {
  if (seat == nullptr) return -1;
  seat->LastMs = errorMs;
  seat->LastAt = now;
  // errorMs may be the smallest int64; its magnitude is then simply "far".
  const uint64_t a = errorMs < 0 ? 0 - static_cast<uint64_t>(errorMs) : static_cast<uint64_t>(errorMs);
  const uint64_t threshold = tight ? kInStepTightMs : kInStepMs;
  if (a <= threshold) {
    seat->BadStreak = 0;
    seat->FarStreak = 0;
    seat->Level = 0;
    return 0;
  }
  // A far error feeds both streaks: from zero, 300, 300, 100 leaves FarStreak 0 but BadStreak 3,
  // so level 1.
  if (a > static_cast<uint64_t>(kFarOutMs)) {
    seat->FarStreak++;
  } else {
    seat->FarStreak = 0;
  }
  seat->BadStreak++;
  if (seat->FarStreak >= kStreak) {
    seat->Level = 2;
  } else if (seat->BadStreak >= kStreak) {
    seat->Level = 1;
  } else if (seat->Level == -1) {
    // An ungraded seat's first bad error shows as in step until a streak completes.
    seat->Level = 0;
  }
  return seat->Level;
}

int Level(const Seat* seat, int64_t now) {
  if (seat == nullptr || seat->LastAt == 0 || now - seat->LastAt > kSeatStaleMs) return -1;
  return seat->Level;
}

}  // namespace palimbrosa::engine
