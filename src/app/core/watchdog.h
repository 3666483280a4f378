// The UI watchdog: once a second it sends a beat to the UI thread (the page host's event thread)
// and notices when the thread stops answering. It then writes the stack of every thread of the
// process into the crash log, so that a frozen window can be diagnosed from the log files alone.
// It tells a real stall from the PC sleeping (the whole process stood still) and from the
// desktop's own modal loops, which block a UI thread as a matter of course.
//
// Threads: the process entry starts Run on a thread of its own before the window opens; the beat
// runs on the UI thread; nothing else touches a Watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/core/recorder.h"
#include "mono/mono.h"

namespace palimbrosa::app {

class App;

// What the watchdog and the health line need of the UI thread. The window implements it (see
// uiThreadOf).
class UIThread {
 public:
  virtual ~UIThread() = default;
  // Queues fn for the UI thread; never blocks.
  virtual void Dispatch(std::function<void()> fn) = 0;
  // When the UI thread entered a wait inside the desktop's own modal loop, on the watchdog's
  // clock; 0 while it is in none.
  virtual int64_t ModalSince() const = 0;
  // Calls for the UI thread dropped because its queue was full.
  virtual int64_t Dropped() const = 0;
  // Page script runs that failed.
  virtual int64_t EvalFailures() const = 0;
};

// A UIThread over any window type that offers those four operations; nullptr for no window.
template <typename W>
std::shared_ptr<UIThread> uiThreadOf(std::shared_ptr<W> window) {
  class Adapter final : public UIThread {
   public:
    explicit Adapter(std::shared_ptr<W> w) : w_(std::move(w)) {}
    void Dispatch(std::function<void()> fn) override { w_->Dispatch(std::move(fn)); }
    int64_t ModalSince() const override { return w_->ModalSince(); }
    int64_t Dropped() const override { return w_->Dropped(); }
    int64_t EvalFailures() const override { return w_->EvalFailures(); }

   private:
    std::shared_ptr<W> w_;
  };
  if (!window) return nullptr;
  return std::make_shared<Adapter>(std::move(window));
}

// Milliseconds of CLOCK_BOOTTIME, which goes on counting while the machine is suspended; the
// monotonic clock stops then, and a sleep would pass for a stalled thread.
class BootClock final : public mono::Clock {
 public:
  int64_t NowMs() const override;
};

// The watchdog's decision, kept by the watchdog alone except lastBeat.
class UIWatch {
 public:
  enum Verdict {
    Nothing = 0,
    StallBegins = 1,
    StallEnded = 2,
    StoodStill = 3,  // no tick for over 3 s: the whole process stood still (the PC slept)
    ModalEnded = 4,  // an excused wait inside the desktop's own modal loop ended
  };
  struct Answer {
    Verdict verdict = Nothing;
    int64_t ms = 0;  // the duration that goes with the verdict
  };

  explicit UIWatch(int64_t now) : lastTick(now), lastBeat(now) {}

  // One tick at now; modalStart is when the UI thread entered a modal wait, 0 when none.
  Answer TickModal(int64_t now, int64_t modalStart);
  // Runs on the UI thread.
  void Beat(int64_t now) { lastBeat.store(now); }

  int64_t lastTick;               // the previous tick
  std::atomic<int64_t> lastBeat;  // when the UI thread last ran a beat sent to it
  bool stalling = false;          // a stall was reported and has not ended
  int64_t stalledAt = 0;          // when the current stall was reported
  int64_t modalFrom = 0;          // when the excused modal wait began; 0 when none
  int64_t fresh = 0;              // when the last excused modal wait ended
};

struct WatchdogInputs {
  // The window; nullptr until the page host is ready.
  std::function<std::shared_ptr<UIThread>()> window;
  // The process is closing: the watchdog stops.
  std::function<bool()> closing;
  std::shared_ptr<Recorder> rec;
  // Told (wokeAt) when the whole process stood still; may be null.
  App* app = nullptr;
  // The crash log's descriptor, forced to disk after a dump; -1 writes to standard error.
  int crashLog = -1;
  // The clock of every reading; a BootClock when null. Must outlive the watchdog and the beats
  // it sent.
  const mono::Clock* clock = nullptr;
  // The stacks of every thread; threadStacks when empty.
  std::function<std::string()> stacks;
};

class Watchdog {
 public:
  explicit Watchdog(WatchdogInputs in);

  // One tick; false once the process is closing.
  bool Tick();
  // A tick every second until stop or closing; a failure inside ends it without a word.
  void Run(std::stop_token stop);

 private:
  void stallBegins(int64_t ms, int64_t now, int64_t modalStart);
  void dump(int64_t ms);

  WatchdogInputs in_;
  const mono::Clock* clock_;
  std::shared_ptr<UIWatch> watch_;  // shared with the beats still queued on the UI thread
};

namespace detail {
// Waits ms or until stop; true while the caller should go on.
bool waitOrStop(std::stop_token stop, int64_t ms);
}  // namespace detail

}  // namespace palimbrosa::app
