// The party's one volume level (0..100 %) and how a change of it moves a device's own level, so
// that every device keeps its own balance while the party gets louder or quieter together.
#pragma once

#include <cstdint>

namespace palimbrosa::partyvol {

// The linear rule the phones use, in their 32-bit integer and single-precision arithmetic
// (overflow wraps as it does there): own moved by the change from -> to scaled to max. An
// unknown from (< 0) or own gives to's share of max.
int32_t Apply(int32_t from, int32_t to, int32_t own, int32_t max);

// The curve this PC uses: every point of party volume is 3/7 dB, so a step of 7 points is
// 3 dB. A change always moves own by at least one step; an unknown from, to 0 or no change
// falls back to Apply with max 100.
int64_t ApplyPC(int64_t from, int64_t to, int64_t own);

}  // namespace palimbrosa::partyvol
