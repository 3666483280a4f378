// The pace of the host PC's own play, pause and seek commands: a bucket of 6 tokens refilled at
// ten a second; commands beyond it wait (at most 4, newer ones pushing out the oldest) and are
// released one per token by a one-shot timer, so the party always ends on the last command.
//
// Threads: hostTransport is called from any task (page messages, the DJ console, beat jumps);
// mu serialises the bucket. Commands never run under mu: the immediate one on its caller's task,
// the waiting ones on the timer's task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/cell.h"
#include "party/host.h"

namespace palimbrosa::app {

// The bucket's clock: milliseconds since 1970 on the wall clock. Tests replace it.
extern base::Cell<std::function<int64_t()>> transportNow;
int64_t transportWallMs();

// One waiting command and the host it was meant for.
struct transportWord {
  std::shared_ptr<party::Host> h;
  std::function<void(party::Host&)> fn;
};

struct transportRun {
  static constexpr double kBurst = 6;
  static constexpr double kPerSecond = 10;
  static constexpr size_t kWaiting = 4;
  static constexpr int64_t kWarnEveryMs = 10000;

  std::mutex mu;
  double tokens = 0;
  int64_t last = 0;  // wall-clock ms of the last refill
  bool started = false;
  std::deque<transportWord> pending;  // oldest first
  bool armed = false;
  int gave = 0;  // waiting commands pushed out since the last warning
  int64_t saidAt = 0;
  // The release step, and how a one-shot timer of ms is started for it; set by the owner.
  std::function<void()> turnFn;
  std::function<void(int64_t ms, std::function<void()> fn)> after;

  void refillLocked(int64_t t);
  // Starts the release timer for the time one token takes to refill, unless it runs or nothing
  // waits.
  void armLocked();
};

}  // namespace palimbrosa::app
