/*
 * Keeps recent offsets between two clocks in a ring and publishes the largest one within a window
 * of device time.
 */
#include "voiceout/clockmap.h"

#include <cmath>

namespace palimbrosa::voiceout {

void ClockMap::Note(int64_t partyMs, double devMs) {
  std::lock_guard lock(mu);
  const double offset = static_cast<double>(partyMs) - devMs;
  if (valid && std::abs(offset - best) > kStepMs) {
    n = 0;
    next = 0;
  }
  at[next] = devMs;
  val[next] = offset;
  next = (next + 1) % kPoints;
  if (n < kPoints) n++;
  // Starting from the new offset lets an old maximum expire: once its reading is over 1000 ms
  // away, best can fall.
  best = offset;
  for (int i = 0; i < n; i++)
    if (std::abs(at[i] - devMs) <= kWindowMs && val[i] > best) best = val[i];
  valid = true;
}

MapOffset ClockMap::Offset() const {
  std::lock_guard lock(mu);
  return {best, valid};
}

}  // namespace palimbrosa::voiceout
