// The token bucket behind every rate limit on the host: each member line pays for its commands
// from one, and the door keeps one per address. Times are the caller's monotonic milliseconds
// (read from its mono::Clock), so tests drive the bucket by hand. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace palimbrosa::wire {

class Amp {
 public:
  // The command budget of a member line: 12 tokens, one back every 300 ms.
  static constexpr int32_t kCap = 12;
  static constexpr int64_t kPeriodMs = 300;

  // True when a token was taken; false when none is left, and then nothing changes.
  bool Spend(int64_t now) { return SpendRate(now, kCap, kPeriodMs); }
  // The same with cap tokens and one back per periodMs (above 0).
  bool SpendRate(int64_t now, int32_t cap, int64_t periodMs);
  // Gives one spent token back, never below none spent.
  void Refund();

 private:
  std::mutex mu_;
  int32_t spent_ = 0;
  int64_t lastRefillAt_ = 0;  // 0 until the first use
};

}  // namespace palimbrosa::wire
