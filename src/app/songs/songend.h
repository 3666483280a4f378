// The song's end: this PC's player's "ended" ends the song on the host and is told once to the
// host by a member; a member's report ends it on a host whose own player rests, when it fits the
// length this PC knows and where the schedule stands (Songs::songEnded, Songs::OnMemberEnded).
#pragma once

#include <cstdint>
#include <string>

namespace palimbrosa::app {

// The longest song length a report may carry (6 h).
inline constexpr int64_t kLongestSongMs = 21'600'000;

struct memberEndVerdict {
  bool take = false;
  std::string line;         // the PARTY line; empty when taken (the caller words that one)
  int64_t lookAgainMs = -1;  // when to look again; -1: never
};

// knownMs: this PC's length of the song (0 unknown); posMs: where the schedule stands now.
memberEndVerdict judgeMemberEnd(const std::string& name, int64_t knownMs, int64_t lenMs,
                                int64_t posMs);
// The line for a member's end the host takes.
std::string memberEndTakenLine(const std::string& name, int64_t lenMs);

}  // namespace palimbrosa::app
