// A party without its host: which member takes it over, and the song's state carried from the
// old host's clock onto the new one's. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "wire/member.h"
#include "wire/playback_state.h"

namespace palimbrosa::engine {

// The member every PC of the party picks from the same list: not the host, with an address;
// the deck holder first, then the smallest id by UTF-16 units. None without a candidate.
std::optional<wire::Member> PickSuccessor(const std::vector<wire::Member>& members);

// The state rebased from the old clock (oldNow) onto the new one (newNow): a start still ahead
// keeps its lead, a playing song is anchored where it is now, a paused one keeps its place. A
// state with media gets Seq + 1000 so that no device takes it for one it has already seen; a
// state without media comes back as it is. The state's numbers and the old clock come from a host
// that is gone and may have sent anything: a sum that would run past the 64-bit range fails with
// the numbers that made it, rather than be broadcast as some other song position.
base::Result<wire::PlaybackState> Reanchor(const wire::PlaybackState& s, int64_t oldNow,
                                           int64_t newNow);

}  // namespace palimbrosa::engine
