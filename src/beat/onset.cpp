#include "beat/onset.h"

#include <algorithm>
#include <numbers>

namespace palimbrosa::beat::detail {

namespace {
const double kFloor = std::log(1e-7);
// At most 9 dB of rise counts: one loud hit must not outweigh a steady beat.
const double kMaxRise = std::log(std::pow(10.0, 0.9));
}  // namespace

Biquad BandPass(double fs, double lo, double hi) {
  hi = std::min(hi, 0.45 * fs);
  lo = std::min(lo, 0.5 * hi);
  const double f0 = std::sqrt(lo * hi);
  const double q = f0 / (hi - lo);
  const double w = 2 * std::numbers::pi * f0 / fs;
  const double alpha = std::sin(w) / (2 * q);
  Biquad b;
  b.b0 = alpha / (1 + alpha);
  b.a1 = -2 * std::cos(w) / (1 + alpha);
  b.a2 = (1 - alpha) / (1 + alpha);
  return b;
}

Onset::Onset(int rate, int hop_) : hop(hop_) {
  for (int i = 0; i < kBands; i++)
    filt[i] = BandPass(rate, kBandLo[i], kBandHi[i]);
  Reset();
}

void Onset::Reset() {
  for (Biquad& b : filt)
    b.z1 = b.z2 = 0;
  energy.fill(0);
  prev.fill(kFloor);
  prev2.fill(kFloor);
  sq = 0;
  inFrame = 0;
  ma.fill(0);
  maSum = 0;
  maPos = 0;
}

Frame Onset::Finish() {
  double sum = 0;
  for (int i = 0; i < kBands; i++) {
    const double a = std::log(energy[i] / hop + 1e-7);
    // Against the louder of the two previous frames, so a slow swell is no onset.
    const double rise = a - std::max(prev[i], prev2[i]);
    if (rise > 0) sum += std::min(rise, kMaxRise) * kBandWeight[i];
    prev2[i] = prev[i];
    prev[i] = a;
    energy[i] = 0;
  }
  const double strength = std::max(0.0, sum - maSum / 16);
  maSum += sum - ma[maPos];
  ma[maPos] = sum;
  if (++maPos == 16) {
    // The running sum drifts by rounding; an exact sum once per wrap keeps it honest.
    maPos = 0;
    maSum = 0;
    for (double v : ma)
      maSum += v;
  }
  const double meanSquare = sq / hop;
  sq = 0;
  inFrame = 0;
  return {strength, meanSquare};
}

}  // namespace palimbrosa::beat::detail
