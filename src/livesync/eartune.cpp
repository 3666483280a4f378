/*
 * Integer arithmetic only: a fine tune of 7 becomes 5 and 8 becomes 10 before the reference's is
 * subtracted.
 */
#include "livesync/eartune.h"

namespace palimbrosa::livesync {

int64_t EarTuneClamp(int64_t f) {
  if (f >= 20) return 20;
  if (f <= -20) return -20;
  if (f >= 0) return 5 * ((f + 2) / 5);
  return -5 * ((2 - f) / 5);
}

int64_t EarTuneJudge(int64_t adjMs, int64_t deviceFineMs, int64_t referenceFineMs) {
  return adjMs + EarTuneClamp(deviceFineMs) - EarTuneClamp(referenceFineMs);
}

}  // namespace palimbrosa::livesync
