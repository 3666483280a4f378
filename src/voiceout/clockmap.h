// The map from the device's clock to the party clock: the offset between them, read from
// readings of both taken together. The party clock ticks in whole ms, so each reading is up to
// 1 ms short; the largest offset of the last second is the truest. A step of the party clock
// (a new estimate of the host's clock) starts the map afresh.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace palimbrosa::voiceout {

struct MapOffset {
  double Ms = 0;       // party ms minus device ms
  bool Valid = false;  // false before the first reading
};

// Any thread: its own lock.
class ClockMap {
 public:
  static constexpr int kPoints = 256;
  static constexpr double kStepMs = 30;      // a reading this far from the offset in use: a step
  static constexpr double kWindowMs = 1000;  // the readings the offset is chosen from

  void Note(int64_t partyMs, double devMs);
  MapOffset Offset() const;

 private:
  mutable std::mutex mu;
  std::array<double, kPoints> at{};   // device ms
  std::array<double, kPoints> val{};  // offsets
  int n = 0;
  int next = 0;
  double best = 0;
  bool valid = false;
};

}  // namespace palimbrosa::voiceout
