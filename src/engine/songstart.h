// How a song started on one device: the report each page engine gives eight seconds into a song,
// read on the native side from the page and on the host from a member's line. Every value passes
// its clamp on reading.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "wire/value.h"

namespace palimbrosa::engine {

// Marks a value the report did not carry; never confused with 0.
inline constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();

struct SongStart {
  int64_t lead = kUnknown;        // "ld": the start lead the schedule gave
  int64_t prime = kUnknown;       // "pr": time until the player's buffer was hot
  int64_t slack = kUnknown;       // "sl": lead left when primed; negative: too late
  int64_t cost = kUnknown;        // "co": play command to first motion
  int64_t leadUsed = 0;           // "lu": start lead applied to the press
  int64_t late = 0;               // "la": how late the song began
  int64_t lock = kUnknown;        // "lk": time until the device locked to the party
  int64_t firstDrift = kUnknown;  // "fd": the first drift measured
  bool started = false;           // "st": the player moved
  bool reactive = false;          // "re": joined mid-song, no lead to prime with
  int64_t seq = -1;               // "seq": the party state the song started with
  int64_t handset = 0;            // "hs": the device's handset tune
  int64_t prevTrim = kUnknown;    // "pt": the song trim when the previous song ended
  int64_t trimNow = 0;            // "tn": the song trim at report time

  wire::Object ToJSON() const;
  // "song start: …", one line for the log.
  std::string Describe() const;
};

// The report read from a page message or a member's line; not ok only without an object.
std::pair<SongStart, bool> SongStartFromJSON(const wire::Object* m);

// The host's start lead for the next song from the lead used, the smallest slack of the devices
// (kUnknown allowed) and whether any started late.
int64_t NextLeadMs(int64_t leadUsedMs, int64_t minSlackMs, bool anyLate);

}  // namespace palimbrosa::engine
