// The correction each device's timeline needs against the room's: every playing device reports
// the party-clock instant at which its song's position 0 played (t0), and the host moves the
// ones that stray from the room's median. Pure arithmetic; callers serialise their own use.
#pragma once

#include <cstdint>
#include <vector>

namespace palimbrosa::engine {

// A spread outside 0..1919 ms, or none at all, weighs as this one.
inline constexpr int64_t kDefaultSpreadMs = 120;

// Per device, in input order: t0 minus the room's median t0, each device weighted by
// 1 / (spread² + 120²) so that a device that knows its place well pulls harder. The median is
// interpolated between the two devices whose weight midpoints straddle half the total weight.
// spreads may be shorter than t0s. Empty for no device, [0] for one.
std::vector<int64_t> CorrectionsWeighted(const std::vector<int64_t>& t0s,
                                         const std::vector<int64_t>& spreads);

// Per device, t0 minus the plain median (for an even count the lower middle plus half the gap,
// truncated toward zero).
std::vector<int64_t> CorrectionsFrom(const std::vector<int64_t>& t0s);

}  // namespace palimbrosa::engine
