// The App's clock (now(): the replacement clock in tests, else the monotonic one) in the shape the
// packages take a clock in, for the timers and the power package's afterglow.
#pragma once

#include <cstdint>

#include "mono/mono.h"

namespace palimbrosa::app {

class App;

class nowClock final : public mono::Clock {
 public:
  explicit nowClock(App& app) : app_(app) {}
  int64_t NowMs() const override;

 private:
  App& app_;
};

}  // namespace palimbrosa::app
