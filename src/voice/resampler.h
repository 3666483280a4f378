// The voice's rate converter: a windowed-sinc filter of 32 taps in 65 phases, made once, that
// turns a stream of 16-bit samples at one rate into another. The capture chain uses it to bring a
// microphone that does not deliver 16 kHz to the voice's 16 kHz; the listener and the stage voice
// use it between 16 kHz and an output rate.
//
// Threads: one stream's, used by one thread at a time. The kernel and the history are fixed
// arrays: converting allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace palimbrosa::voice {

class Resampler {
 public:
  static constexpr int kTaps = 32;
  static constexpr int kPhases = 65;

  // From inRate to outRate (samples a second). A rate below 1 is a fault of the caller, which
  // stops the program with "voice: resampler rates must be positive".
  Resampler(int inRate, int outRate);

  // Converts every sample of input, writing the outputs from output[offset] on. Outputs that fall
  // beyond the end of output are dropped but still counted: returns how many were made. The first
  // output comes after the 15th input of a fresh converter.
  // audio thread: no allocation, no lock.
  int Process(std::span<const int16_t> input, std::span<int16_t> output, int offset);
  // Forgets the inputs heard so far: the next input starts like the first.
  void Reset();

  int InRate() const { return inRate; }
  int OutRate() const { return outRate; }
  // The converter's delay counted in output samples: ceil(15 / step) - 1, at least 0.
  int DelayOutSamples() const;

 private:
  // The filter's output for a point x inputs back from the newest (15..16).
  double interpolate(double x) const;

  int inRate;
  int outRate;
  double step;    // input samples per output sample
  double cutoff;  // cycles per input sample: 0.42 of the lower rate
  // The last 32 inputs, stored twice so that the 32 newest always lie side by side.
  std::array<double, 2 * kTaps> hist{};
  int histPos = 0;
  // Where the next output lies, in inputs relative to the newest: 0 at the start, then -16..0.
  double pos = 0;
  std::array<std::array<double, kTaps>, kPhases> kern{};
};

// A converter from inRate to outRate; see Resampler.
inline Resampler NewResampler(int inRate, int outRate) {
  return Resampler(inRate, outRate);
}

}  // namespace palimbrosa::voice
