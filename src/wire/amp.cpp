#include "wire/amp.h"

#include <algorithm>

namespace palimbrosa::wire {

bool Amp::SpendRate(int64_t now, int32_t cap, int64_t periodMs) {
  std::lock_guard lock(mu_);
  if (lastRefillAt_ == 0) lastRefillAt_ = now;
  const int64_t k = (now - lastRefillAt_) / periodMs;
  if (k > 0) {
    spent_ = static_cast<int32_t>(std::max<int64_t>(spent_ - std::min<int64_t>(k, cap), 0));
    // Only whole intervals are used up; the rest of the current one carries over.
    lastRefillAt_ += k * periodMs;
  }
  if (spent_ >= cap) return false;
  ++spent_;
  return true;
}

void Amp::Refund() {
  std::lock_guard lock(mu_);
  if (spent_ > 0) --spent_;
}

}  // namespace palimbrosa::wire
