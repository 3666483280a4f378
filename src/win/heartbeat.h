// Finds a page renderer that stopped answering: a tiny script is run in the page every
// `everyMs`; one left unanswered for `timeoutMs` means the renderer hangs. The renderer is
// reported once per hang; an answer (or a new page) starts the watch again.
#pragma once

#include <cstdint>

namespace palimbrosa::win {

class Heartbeat {
 public:
  static constexpr int64_t kEveryMs = 2000;
  static constexpr int64_t kTimeoutMs = 10000;

  enum class Step { Nothing, Beat, Hung };

  explicit Heartbeat(int64_t everyMs = kEveryMs, int64_t timeoutMs = kTimeoutMs)
      : everyMs_(everyMs), timeoutMs_(timeoutMs) {}

  // What to do now: send a beat, report a hang, or nothing. A Beat is taken as sent.
  Step Tick(int64_t now);
  // The beat was answered (with any result).
  void Answered();
  // A new page (or a reload): no beat is outstanding.
  void Reset(int64_t now);
  // The hang last reported still stands: its beat has not been answered nor the page replaced.
  bool StillHung() const { return waiting_ && reported_; }

 private:
  int64_t everyMs_;
  int64_t timeoutMs_;
  bool waiting_ = false;
  bool reported_ = false;
  int64_t sentAt_ = 0;
  int64_t lastBeat_ = 0;
};

// The timings every new window's heartbeat takes; tests shorten them.
struct HeartbeatTimes {
  int64_t everyMs = Heartbeat::kEveryMs;
  int64_t timeoutMs = Heartbeat::kTimeoutMs;
};
extern HeartbeatTimes heartbeatTimes;

}  // namespace palimbrosa::win
