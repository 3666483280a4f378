// The program's one clock for local timing: monotonic milliseconds, offset by 2^30 so that no
// reading is ever 0 or small. Timing logic takes a Clock so that tests can drive it by hand.
#pragma once

#include <atomic>
#include <cstdint>

namespace palimbrosa::mono {

inline constexpr int64_t kOffsetMs = int64_t{1} << 30;

// Milliseconds since the package started, plus 2^30. Safe from any thread.
int64_t NowMs();
// The monotonic clock in 100-nanosecond units, not offset (for audio-device time stamps).
int64_t NowQPC100ns();
// NowQPC100ns at the package's start: NowMs m corresponds to (m - 2^30) * 10000 + Base100ns().
int64_t Base100ns();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
};

// The real clock.
class Real final : public Clock {
 public:
  int64_t NowMs() const override { return mono::NowMs(); }
};

// A clock that only moves when told to; for tests. Safe from any thread.
class Manual final : public Clock {
 public:
  explicit Manual(int64_t startMs = kOffsetMs) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(); }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace palimbrosa::mono
