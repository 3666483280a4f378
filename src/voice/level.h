// The singer's level stage: an automatic gain that brings the voice to a steady loudness, never
// above the ceiling the room allows, and a soft limiter on every sample it writes. Also the screen
// meter of the voice that leaves.
//
// Levels are RMS in 16-bit sample units and gains linear factors. Threads: one capture chain owns
// a Level and touches it only under the voice sender's lock; the howl guard freezes it during a
// test. No allocation anywhere.
#pragma once

#include <cstdint>

namespace palimbrosa::voice {

// The soft limiter: magnitudes above 22000 bend toward 32000 (which they never pass), the sign
// kept; then clamped to 16 bits and rounded to the nearest integer, halves up.
int16_t Limit(double x);

// The screen meter, 0..1, after a frame of n samples: it sinks by a fifth a frame while the
// frame carries no voice, and follows the frame's RMS (full at 7800) while it does.
float screenLevel(const int16_t* samples, int n, bool voiced, float previous);

class Level {
 public:
  static constexpr double kTopCeiling = 31.6;

  // Gain 1, no level yet, ceiling 31.6, aiming at an RMS of 5200 with a gain of at least 0.5.
  Level() = default;

  // Gain 1, no level yet, ceiling 31.6, flags cleared; target and minimum gain stay.
  void Reset();
  // The singer's trim in dB, kept within -12..+6 (NaN as 0): the target RMS moves by it, and so
  // does the minimum gain for a trim below 0.
  void SetTrim(double db);
  // The largest gain allowed, kept within min(minimum gain, 0.25)..31.6 (NaN as the lowest); a
  // gain above it drops to it at once.
  void SetCeiling(double x);
  // The howl guard holds the gain where it is while it tests.
  void SetFrozen(bool on) { frozen = on; }

  // One 10 ms frame in which the gate is open, at time now (ms): the gain moves toward the
  // target (up at most 12 dB a second, down at most 60) within the ceiling, and every sample is
  // written as Limit(gain x sample).
  // audio thread (the capture chain's, under the sender's lock): no allocation, no lock.
  void Process(int16_t* samples, int n, int64_t now);
  // Every sample as Limit(gain x sample) with the gain as it is: the frame after the gate shut.
  // audio thread (the capture chain's, under the sender's lock): no allocation, no lock.
  void Apply(int16_t* samples, int n) const;

  double Gain() const { return gain; }
  // The smoothed input RMS; -1 before the first frame.
  double LevelRms() const { return level; }
  double Ceiling() const { return ceiling; }
  double Target() const { return target; }
  double MinGain() const { return minGain; }
  // The gain wanted for the target is more than 1.12 x the ceiling.
  bool Limited() const { return limited; }
  // The gain wanted for the target is more than 7 dB over the ceiling: the singer is far too
  // quiet for this room, and should come closer.
  bool FarUnder() const { return farUnder; }
  bool Frozen() const { return frozen; }

 private:
  double gain = 1;
  double level = -1;
  int64_t lastAt = -1;
  double ceiling = kTopCeiling;
  bool frozen = false;
  bool limited = false;
  bool farUnder = false;
  double target = 5200;
  double minGain = 0.5;
};

}  // namespace palimbrosa::voice
