// Relating a listening-round reading to the fine tunes by ear that the device and the
// reference carried while it was taken, on the phones' scale of the fine tune.
#pragma once

#include <cstdint>

namespace palimbrosa::livesync {

// A fine tune by ear as the phones hold it: -20..20 in steps of 5, halves away from zero.
int64_t EarTuneClamp(int64_t fineMs);
// What the device's position needs after both fine tunes: adjMs + the device's clamped fine
// tune − the reference's.
int64_t EarTuneJudge(int64_t adjMs, int64_t deviceFineMs, int64_t referenceFineMs);

}  // namespace palimbrosa::livesync
