#include "voice/gate.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voice {

namespace {
constexpr int64_t kLearnMs = 400;     // the gate learns the room this long before it may open
constexpr int64_t kBinMs = 500;       // one bin of the floor's memory
constexpr int64_t kHoldMs = 350;      // the gate stays open this long after a qualifying block
constexpr double kLeastRms = 60;      // no block quieter than this opens the gate; the lowest floor
constexpr double kCreepDbPerS = 1.5;  // how fast the open floor rises toward the level
const double kOpenOver = std::pow(10.0, 0.6);  // 12 dB over the closed floor opens
const double kHoldOver = std::pow(10.0, 0.2);  // 4 dB over the open floor holds
}  // namespace

double BlockRms(std::span<const int16_t> block) {
  if (block.empty()) return 0;
  double sum = 0;
  for (int16_t x : block)
    sum += double(x) * x;
  return std::sqrt(sum / double(block.size()));
}

bool Gate::Judge(std::span<const int16_t> block, int64_t now) {
  double rms = BlockRms(block);
  if (firstAt == -1) {
    firstAt = lastAt = binStartedAt = now;
    level = rms;
  }
  int64_t prevAt = lastAt;
  lastAt = now;
  level = rms > level ? rms : level + 0.3 * (rms - level);

  bool learning = now - firstAt < kLearnMs;
  if (!open || learning) curMin = std::min(curMin, level);
  if (now - binStartedAt >= kBinMs) {
    binMin[binIdx] = curMin;
    binIdx = (binIdx + 1) % kBins;
    curMin = kNone;
    binStartedAt = now;
  }
  double lowest = std::min(curMin, *std::min_element(binMin.begin(), binMin.end()));
  if (lowest != kNone) floorClosed = lowest;
  if (floorClosed < 0) floorClosed = level;
  floorClosed = std::max(floorClosed, kLeastRms);

  bool qualifies = !learning && rms >= kLeastRms;
  bool wasOpen = open;
  if (wasOpen) {
    double crept = floorOpen * std::pow(10.0, double(std::max<int64_t>(0, now - prevAt)) *
                                                  kCreepDbPerS / 1000 / 20);
    floorOpen = std::min(std::max(crept, floorClosed), std::max(level, floorClosed));
    if (qualifies && level >= kHoldOver * floorOpen) openUntil = now + kHoldMs;
  } else {
    floorOpen = floorClosed;
    if (qualifies && level >= kOpenOver * floorClosed) openUntil = now + kHoldMs;
  }
  open = now < openUntil;

  if (wasOpen && !open) {
    if (level >= kOpenOver * floorClosed) {
      // A sound that held the gate open until its floor caught up is the room now.
      binMin.fill(level);
      curMin = floorClosed = level;
    } else {
      curMin = std::min(curMin, level);
    }
  }
  lastFloor = open ? floorOpen : floorClosed;
  return open;
}

}  // namespace palimbrosa::voice
