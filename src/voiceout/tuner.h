// How many frames the renderer keeps queued in the device: one period and 5 ms to start with (or
// 2 ms below what this endpoint needed last time), 2 ms more after each underrun, never below a
// period and 2 ms nor above three periods (or the device's buffer). It never falls during a
// stream. Audio thread only.
#pragma once

namespace palimbrosa::voiceout {

class Tuner {
 public:
  // learnedMs: the target this endpoint ended with last time; 0 or less for none.
  Tuner(int rate, int periodFrames, int bufferFrames, double learnedMs);

  int Target() const { return target; }
  double TargetMs() const;
  int Min() const { return min; }
  int Max() const { return max; }
  // The device ran dry: 2 ms more, within min..max.
  void Underrun();
  int Underruns() const { return underruns; }

 private:
  int rate;
  int period;
  int target = 0;
  int min = 0;
  int max = 0;
  int underruns = 0;
};

}  // namespace palimbrosa::voiceout
