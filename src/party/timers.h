// One-shot timers on a clock the owner gives. The host arms all its waits here (the hello wait,
// deferred broadcasts, the take-over deck wait), so a test on a manual clock moves the clock and
// runs what has come due with RunDue, without sleeping.
//
// Threads: After and Stop may be called from any thread, under any lock. Callbacks run with no
// lock of the timers held, one at a time on the timer task (or on the thread calling RunDue),
// so a callback may arm or stop timers itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "mono/mono.h"

namespace palimbrosa::party {

class Timer {
 public:
  // Keeps the callback from running. True when it had neither run nor been stopped before;
  // false once it has started to run, so only one of Stop and the firing ever wins.
  bool Stop() { return !done_.exchange(true); }

 private:
  friend class Timers;
  std::atomic<bool> done_{false};
  std::function<void()> fn_;
};

class Timers {
 public:
  // With ownTask the timers run on a task of their own, waiting on real time for the clock to
  // reach each due time (right for the monotonic clock). Without it nothing runs until RunDue
  // is called: the choice for a clock that only moves by hand.
  Timers(const mono::Clock& clock, bool ownTask);
  // Pending timers are dropped without running. May run on the timer task itself (a callback
  // that let go of the timers' owner): the task then ends by itself.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs fn once, ms after now on the clock (at once for ms <= 0, on the next turn of the
  // task). Timers due at the same time run in the order they were armed.
  std::shared_ptr<Timer> After(int64_t ms, std::function<void()> fn);

  // Runs, on the calling thread, every timer that is due by the clock, including timers that
  // those callbacks arm already due. Returns how many ran.
  int RunDue();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  std::jthread task_;
};

}  // namespace palimbrosa::party
