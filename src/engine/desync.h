// The host's grading of one device from the stream of its timeline errors: in step, drifting or
// far out, changing only after three errors in a row so that one outlier moves nothing. Pure;
// the host serialises its seats.
#pragma once

#include <cstdint>

namespace palimbrosa::engine {

// Errors within this many ms are in step; 34 while the screen wall is on.
inline constexpr int64_t kInStepMs = 40;
inline constexpr int64_t kInStepTightMs = 34;
// Beyond this the device is far out.
inline constexpr int64_t kFarOutMs = 260;
// A seat not offered for longer than this shows no grade.
inline constexpr int64_t kSeatStaleMs = 45000;

struct Seat {
  int Level = -1;  // -1 not graded yet, 0 in step, 1 drifting, 2 far out
  int64_t LastMs = 0;
  int64_t LastAt = 0;
  int BadStreak = 0;
  int FarStreak = 0;
};

Seat NewSeat();

// Grades one error (ms, positive when the device plays later than the room) at now; tight
// narrows the in-step band. Returns the seat's level; -1 for a missing seat.
int Offer(Seat* seat, int64_t errorMs, int64_t now, bool tight);

// The level to show at now: -1 for a missing seat, one never offered, or one last offered more
// than 45 s ago.
int Level(const Seat* seat, int64_t now);

}  // namespace palimbrosa::engine
