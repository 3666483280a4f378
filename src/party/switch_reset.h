// The switch reset between music files. Phones of the app older than 6.61.5 do not stop the last
// music file by themselves when the party goes straight on to another, so the host puts a
// "state" line without media in front of the new state for them. Newer phones and PCs stop it
// themselves and get only the new state; a PC member recognises the reset line and drops it.
#pragma once

#include <cstdint>
#include <optional>

#include "party/host.h"
#include "wire/playback_state.h"
#include "wire/value.h"

namespace palimbrosa::party {

// The first app version that stops the last file by itself.
inline constexpr const char* kStopsFileItselfFrom = "6.61.5";

// The reset line: the "state" of nothing playing, with the sequence number of the state being
// left and "rs" 1.
wire::Object SwitchResetLine(int64_t seq);
// The reset to send between the two states, when both are music files and the files differ.
std::optional<wire::Object> switchResetFor(const wire::PlaybackState& old,
                                           const wire::PlaybackState& next);
// Whether this member must get the reset: an admitted phone whose app version is not known to be
// 6.61.5 or later. No member (a line before its hello) and PCs never do.
bool needsSwitchReset(const remote* member);
// Whether a received "state" object is a reset line rather than a state.
bool IsSwitchReset(const wire::Object& o);

}  // namespace palimbrosa::party
