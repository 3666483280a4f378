#include "voice/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace palimbrosa::voice {

namespace {
// The filter looks 15..16 inputs back, so that the 32 taps sit on both sides of the point.
constexpr double kReach = 15;
}  // namespace

Resampler::Resampler(int inRate, int outRate) : inRate(inRate), outRate(outRate) {
  if (inRate < 1 || outRate < 1) {
    // Rates are the program's own choices: a wrong one is a fault of the caller, not of input.
    std::fprintf(stderr, "voice: resampler rates must be positive\n");
    std::abort();
  }
  step = double(inRate) / outRate;
  cutoff = 0.42 * std::min(inRate, outRate) / inRate;
  const double half = kTaps / 2;
  for (int i = 0; i < kPhases; ++i) {
    double sum = 0;
    for (int j = 0; j < kTaps; ++j) {
      double t = j - half + i / 64.0;
      double arg = 2 * std::numbers::pi * cutoff * t;
      double sinc = std::abs(arg) < 1e-9 ? 1 : std::sin(arg) / arg;
      double window =
          std::abs(t) < half ? 0.5 + 0.5 * std::cos(2 * std::numbers::pi * t / kTaps) : 0;
      kern[i][j] = sinc * window;
      sum += kern[i][j];
    }
    // Unit gain at DC in every phase.
    for (double& k : kern[i])
      k /= sum;
  }
}

int Resampler::Process(std::span<const int16_t> input, std::span<int16_t> output, int offset) {
  int produced = 0;
  for (int16_t x : input) {
    hist[histPos] = hist[histPos + kTaps] = x;
    histPos = (histPos + 1) % kTaps;
    pos -= 1;
    while (pos <= -kReach) {
      double y = std::clamp(interpolate(-pos), -32768.0, 32767.0);
      int64_t at = int64_t(offset) + produced;
      if (at >= 0 && at < int64_t(output.size()))
        output[at] = static_cast<int16_t>(std::floor(y + 0.5));
      ++produced;
      pos += step;
    }
  }
  return produced;
}

void Resampler::Reset() {
  hist.fill(0);
  histPos = 0;
  pos = 0;
}

int Resampler::DelayOutSamples() const {
  return std::max(0, int(std::ceil(kReach / step)) - 1);
}

double Resampler::interpolate(double x) const {
  int phase = std::clamp(int(std::floor((x - kReach) * 64 + 0.5)), 0, kPhases - 1);
  const std::array<double, kTaps>& k = kern[phase];
  double y = 0;
  for (int j = 0; j < kTaps; ++j)
    y += k[j] * hist[histPos + j];
  return y;
}

}  // namespace palimbrosa::voice
