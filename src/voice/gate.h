// The noise-floor voice gate: is somebody singing into the microphone? It learns the room's floor
// (the lowest smoothed level over the last eight 500 ms bins, never below an RMS of 60) and opens
// for 350 ms whenever a block stands 12 dB over that floor, or, while open, 4 dB over an open
// floor that creeps up 1.5 dB a second, so a sound that never lets the gate shut becomes the floor
// in the end. It cannot open in its first 400 ms, nor on a block whose RMS is below 60.
//
// Levels are RMS in 16-bit sample units, times ms. Threads: one owner's; the capture chain judges
// under the voice sender's lock, the mic check with a gate of its own. No allocation.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace palimbrosa::voice {

// The RMS of a block of samples; 0 for an empty one.
double BlockRms(std::span<const int16_t> block);

class Gate {
 public:
  // A gate that has heard nothing: no floor and no level yet.
  Gate() { binMin.fill(kNone); }

  // One block of samples (10 ms in use) taken at now: whether the gate is open after it.
  // audio thread (the capture chain's, under the sender's lock): no allocation, no lock.
  bool Judge(std::span<const int16_t> block, int64_t now);

  // The floor in force after the last block: the open floor while open, else the closed one.
  double FloorRms() const { return lastFloor; }
  // The smoothed level: a rise is taken at once, a fall by 0.3 of the gap a block.
  double LevelRms() const { return level; }
  bool IsOpen() const { return open; }

 private:
  static constexpr double kNone = std::numeric_limits<double>::max();
  static constexpr int kBins = 8;

  std::array<double, kBins> binMin;  // the lowest level of each past 500 ms bin
  int binIdx = 0;
  int64_t binStartedAt = -1;
  double curMin = kNone;  // the lowest level in the current bin
  double level = 0;
  int64_t openUntil = 0;
  bool open = false;
  int64_t firstAt = -1;
  int64_t lastAt = -1;
  double floorClosed = -1;
  double floorOpen = -1;
  double lastFloor = 0;
};

}  // namespace palimbrosa::voice
