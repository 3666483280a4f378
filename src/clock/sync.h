// A member's estimate of the host's clock: the offset that turns this device's monotonic
// milliseconds into party time (party time = own time + offset). It is fed by ping and pong
// exchanges and has to survive a noisy local network: it trusts the fastest exchanges, holds
// back those far slower than the best, moves only a few milliseconds per exchange once settled,
// and jumps only when the host's clock has clearly moved.
//
// Threads: the member's line reader feeds it; any thread reads it. One mutex serialises all.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace palimbrosa::clock {

// One pong: host time minus the local midpoint of the ping's flight, the round trip, and the
// local receive time.
struct Sample {
  int64_t Offset = 0;
  int64_t Rtt = 0;
  int64_t At = 0;
};

class Sync {
 public:
  static constexpr size_t kMaxSamples = 16;
  static constexpr int64_t kMaxAgeMs = 45000;
  static constexpr int64_t kMaxRttMs = 2000;
  // The fastest exchanges the estimate is taken from.
  static constexpr size_t kFastest = 6;
  // Once settled, an exchange slower than max(kGateFloorMs, 3 x the reference) is held back.
  static constexpr int64_t kGateFloorMs = 150;
  // Held back in a row before the slower path is considered as the new normal.
  static constexpr int kGateRun = 25;
  static constexpr int kGateRecheckFrom = 12;
  // The held-back offsets must agree within this for the slower path to be adopted.
  static constexpr int64_t kGateAgreeMs = 100;
  static constexpr int64_t kSlewMs = 4;
  static constexpr int64_t kSlewNoisyMs = 2;
  static constexpr int64_t kNoisyJitterMs = 60;
  // An estimate this far from the offset is a possible jump, taken once it repeats.
  static constexpr int64_t kJumpMs = 350;
  static constexpr int kJumpRun = 4;

  // t0: own time when the ping left; th: host time in the pong; now: own time it arrived.
  void AddSample(int64_t t0, int64_t th, int64_t now);

  int64_t OffsetMs() const;
  // Round trip of the last exchange that was in range, held back or not; -1 before any.
  int64_t LastRttMs() const;
  // The smallest round trip among the kept samples; -1 when none is kept.
  int64_t BestRttMs() const;
  // Spread of the offsets the last estimate used.
  int64_t JitterMs() const;
  bool IsReady() const;
  int SampleCount() const;
  // 0 good, 1 fair, 2 poor or not ready.
  int Quality() const;
  // Back to the state of a new Sync.
  void Reset();

 private:
  static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::max();

  // Records the held-back offset; true when the sample is to be taken after all.
  bool heldBackLocked(int64_t offset, int64_t rtt);
  int64_t estimateLocked();

  mutable std::mutex mu_;
  std::vector<Sample> samples_;  // oldest first
  int64_t offsetMs_ = 0;
  int64_t lastRttMs_ = -1;
  int64_t jitterMs_ = 0;
  bool locked_ = false;
  int64_t bestRtt_ = kUnknown;  // the gate's reference round trip
  int gateStreak_ = 0;
  int jumpStreak_ = 0;
  std::array<int64_t, kGateRun> gateOffsets_{};
};

// How long a member waits after its sent-th ping (counted from 1) before the next: quick at
// first, then once a second, and more often while the link looks troubled, so that the estimate
// recovers sooner.
int64_t PingGapMs(int sent, const Sync& sync);

}  // namespace palimbrosa::clock
