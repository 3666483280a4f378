// The take-over deck wait's record (deck_wait.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "party/timers.h"

namespace palimbrosa::party {

// The old deck holder's place after a take-over: kept only if it comes back soon, from the
// same address.
struct deckWait {
  std::string id;
  std::string ip;
  int64_t until = 0;  // host time after which the place is lost
  std::shared_ptr<Timer> timer;
};

}  // namespace palimbrosa::party
