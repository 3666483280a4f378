// The rule the "party" view's companion "quiet" tells the player page.
#pragma once

#include <string>
#include <vector>

#include "wire/member.h"

namespace palimbrosa::app {

// Whether the player may go silent while it is out of step: only when this PC neither rests nor
// sings (singer is the singer's id, empty when nobody sings) and somebody else still plays
// aloud: a listed member other than this PC who is neither out, nor resting, nor the singer.
bool quietAllowed(const std::vector<wire::Member>& members, const std::string& myId, bool resting,
                  const std::string& singer);

}  // namespace palimbrosa::app
