// How long a device has been not playing, one stall at a time. A stall owes the time the device
// did not play (at most 3 s of it); each stretch of play pays its length back. A stop after the
// stall was paid back in full starts a fresh stall; any other stop continues the same one, so a
// player that keeps stuttering is one long stall, not many short ones.
#pragma once

#include <cstdint>

#include "netbook/numbers.h"

namespace palimbrosa::netbook {

// The most a stall owes.
inline constexpr int64_t kOwedMaxMs = 3000;

// A zero-valued clock is ready for use: its first word sets its marks. Times are host ms.
class StallClock {
 public:
  // One word from the device: playing or not at now. timelineAt is when the party's current
  // timeline began (kNever when none); a stall older than that is never carried on. Returns
  // whether the word changed anything (true for the first word).
  bool Note(bool playing, int64_t now, int64_t timelineAt);
  // Back to "nothing known".
  void Reset();

  // When the current stall began; kNever before any.
  int64_t Since() const { return ready ? since : kNever; }
  int64_t Owed() const { return owed; }
  bool Known() const { return known; }
  bool Playing() const { return playing; }

 private:
  void init();

  bool ready = false;  // the kNever marks are set
  bool known = false;  // the first word came
  bool playing = false;
  int64_t since = 0;       // start of the current stall
  int64_t owed = 0;        // what the current stall still owes, 0..kOwedMaxMs
  bool firstWord = false;  // the current stall is the first word's, its real start unknown
  int64_t playingSince = 0;
  int64_t lastStop = 0;
};

}  // namespace palimbrosa::netbook
