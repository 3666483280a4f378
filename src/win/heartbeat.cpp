#include "win/heartbeat.h"

namespace palimbrosa::win {

Heartbeat::Step Heartbeat::Tick(int64_t now) {
  if (waiting_) {
    if (!reported_ && now - sentAt_ >= kTimeoutMs) {
      reported_ = true;
      return Step::Hung;
    }
    return Step::Nothing;
  }
  if (now - lastBeat_ < kEveryMs) return Step::Nothing;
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
