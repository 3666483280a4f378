/*
 * Holds the queue length the renderer fills up to, bounded by period and buffer and raised 2 ms at
 * each underrun.
 */
#include "voiceout/tuner.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voiceout {
namespace {

// ms of frames at rate, rounded up.
int framesUp(double ms, int rate) {
  // The 1e-9 keeps floating-point noise above a whole number from adding a frame.
  return static_cast<int>(std::ceil(ms * rate / 1000.0 - 1e-9));
}

}  // namespace

Tuner::Tuner(int rate_, int periodFrames, int bufferFrames, double learnedMs)
    : rate(rate_), period(periodFrames >= 1 ? periodFrames : rate_ / 100) {
  min = period + framesUp(2, rate);
  max = 3 * period;
  if (bufferFrames > 0 && bufferFrames < max) max = bufferFrames;
  // A small buffer wins over the floor, since std::clamp needs min <= max.
  if (min > max) min = max;
  // Nothing learned, 480-frame period at 48000 Hz: 480 + 240 = 720 frames.
  const int start = learnedMs > 0 ? framesUp(learnedMs - 2, rate) : period + framesUp(5, rate);
  target = std::clamp(start, min, max);
}

double Tuner::TargetMs() const {
  return rate > 0 ? target * 1000.0 / rate : 0;
}

void Tuner::Underrun() {
  underruns++;
  target = std::clamp(target + framesUp(2, rate), min, max);
}

}  // namespace palimbrosa::voiceout
