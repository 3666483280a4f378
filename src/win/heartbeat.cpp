/*
 * Alternates between resting and one outstanding beat, on times the caller passes in.
 */
#include "win/heartbeat.h"

namespace palimbrosa::win {

HeartbeatTimes heartbeatTimes;

Heartbeat::Step Heartbeat::Tick(int64_t now) {
  if (waiting_) {
    // With the defaults, a beat sent at 2000 gives Hung once, at 12000 or later.
    if (!reported_ && now - sentAt_ >= timeoutMs_) {
      reported_ = true;
      return Step::Hung;
    }
    return Step::Nothing;
  }
  if (now - lastBeat_ < everyMs_) return Step::Nothing;
  waiting_ = true;
  sentAt_ = now;
  lastBeat_ = now;
  return Step::Beat;
}

void Heartbeat::Answered() {
  waiting_ = false;
  reported_ = false;
}

void Heartbeat::Reset(int64_t now) {
  waiting_ = false;
  reported_ = false;
  lastBeat_ = now;
}

}  // namespace palimbrosa::win
