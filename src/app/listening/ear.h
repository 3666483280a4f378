// This PC's ear in a listening round: the seam to the microphone, so that a test hears what it
// scripts and the room test records each App on a microphone of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"
#include "earcap/earcap.h"

namespace palimbrosa::app {

struct earFuncs {
  // Whether this build and machine can capture at all.
  std::function<bool()> supported;
  // The window [t0, t0 + ms) of this PC's clock.
  std::function<base::Result<earcap::Window>(int64_t t0, int ms, earcap::Options o)> record;
};

// Windows in a row that sent nothing before this PC's ear is no reference.
inline constexpr int kEarMissesNoRef = 2;

}  // namespace palimbrosa::app
