// What the voice's road tests and its benchmark hear: a 440 Hz tone stamped on the party clock,
// and how far from its capture + its delay a chunk of it is heard.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "voice/chunk.h"
#include "voice/frame.h"

namespace palimbrosa::voice::road {

constexpr double kToneHz = 440;

// The tone's value at party time t (ms), starting from its phase 0 at t0.
inline double toneAt(double t, int64_t t0) {
  return std::sin(2 * std::numbers::pi * kToneHz * (t - static_cast<double>(t0)) / 1000);
}

// How far from its capture + its delay a voiced chunk is heard, ms: its samples are matched
// against the tone around the capture time its stamp names (within ±1.1 ms, a step of one
// sample); NaN for a chunk too quiet or too unlike the tone to judge.
inline double chunkError(const Chunk& c, int64_t t0) {
  double bestR = -2, best = NAN, energy = 0;
  for (int16_t v : c.PCM)
    energy += static_cast<double>(v) * v;
  if (c.PCM.size() != kFrameSamples || energy < 160.0 * 500 * 500) return NAN;
  for (int k = -18; k <= 18; ++k) {
    const double shift = k / 16.0;
    double dot = 0, ref = 0;
    for (int j = 0; j < kFrameSamples; ++j) {
      const double x = toneAt(static_cast<double>(c.Stamp) + j / 16.0 + shift, t0);
      dot += c.PCM[j] * x;
      ref += x * x;
    }
    const double r = dot / std::sqrt(energy * ref);
    if (r > bestR) {
      bestR = r;
      best = shift;
    }
  }
  if (bestR < 0.9) return NAN;
  const double captured = static_cast<double>(c.Stamp) + best;
  return c.AtMs - captured - static_cast<double>(c.DelayMs);
}

}  // namespace palimbrosa::voice::road
