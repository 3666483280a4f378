/*
 * Builds the sound sample by sample from a gliding sine and low-passed noise, with one random draw
 * per sample in order, so equal arguments repeat the same noise.
 */
#include "stage/riser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "jrt/random.h"

namespace palimbrosa::stage {

std::vector<int16_t> Riser(int rate, int64_t ms, int64_t seed) {
  const int64_t n = int64_t(rate) * ms / 1000;
  if (n <= 0) return {};
  // Each fade is capped at a quarter of the length, so the two cannot overlap; below four samples
  // both are 0 and neither division runs.
  const int64_t fadeIn = std::min<int64_t>(n / 4, rate / 10);
  const int64_t fadeOut = std::min<int64_t>(n / 4, int64_t(rate) * 40 / 1000);
  jrt::Random rnd(seed);
  std::vector<int16_t> out(static_cast<size_t>(n));
  double phase = 0, lp = 0;
  for (int64_t i = 0; i < n; i++) {
    const double e = double(i) / double(n);
    // Summing the steps keeps the wave unbroken as the pitch changes.
    phase += 2 * std::numbers::pi * 220 * std::pow(2.0, 1.5 * e) / rate;
    lp += (2 * rnd.NextDouble() - 1 - lp) * (0.45 * e + 0.05);
    const double v = (0.85 * e * e + 0.15) * (0.3 * std::sin(phase) + 0.7 * lp);
    double g = i < fadeIn ? double(i) / double(fadeIn) : 1;
    if (i >= n - fadeOut) g = std::min(g, double(n - i - 1) / double(fadeOut));
    const double s = std::clamp(g * v, -1.0, 1.0) * 0.2 * 32767;
    if (std::isnan(s)) continue;
    // Halves round up: -2.5 has floor -3 and becomes -2.
    const double f = std::floor(s);
    out[size_t(i)] = int16_t(f + (s - f >= 0.5 ? 1 : 0));
  }
  return out;
}

}  // namespace palimbrosa::stage
