// The two party lines that carry a game payload. An empty result means nothing is to be sent: the
// payload is missing or too big, or the sender's id is unusable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::games {

// The most a payload's encoding may hold, in UTF-16 units.
inline constexpr int kMaxPayloadUnits = 12000;
// The most recipients a member's line names.
inline constexpr size_t kMaxRecipients = 12;

// A member's line to the host: {"g":g,"to":[…],"type":"cmd_game"}. Without a recipient list it
// goes to everyone; a list given (an empty one too) names its first 12.
std::string CommandLine(const std::optional<std::vector<std::string>>& to, const wire::Object* g);

// The host's line to its members: exactly {"type":"game","from":<from>,"g":<g>}, keys in that
// order. Empty when from is empty or longer than a player id (64 units).
std::string GameLine(std::string_view from, const wire::Object* g);

}  // namespace palimbrosa::games
