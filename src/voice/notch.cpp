/*
 * Filters voice frames in place through a series of biquads held in fixed slots. Add, Keep and
 * Release set a slot's target and flags, while Apply moves the depths, redesigns the filters and
 * frees released slots, so a release finishes only if Apply keeps being called. Freed slots are
 * reused, which is why age is read from addedAt and not from the slot number.
 */
#include "voice/notch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "jrt/numbers.h"

namespace palimbrosa::voice {

namespace {
// The most a cut moves in one voiced frame.
constexpr double kNotchStepDb = 6;
}  // namespace

NotchBank::NotchBank(int rate) : rate(rate) {}

int NotchBank::Add(double hzIn, double depthDb, double qIn) {
  for (int s = 0; s < kSlots; ++s) {
    if (used[s]) continue;
    used[s] = true;
    releasing[s] = false;
    kept[s] = false;
    hz[s] = hzIn;
    q[s] = qIn;
    depth[s] = 0;
    target[s] = std::min(0.0, depthDb);
    addedAt[s] = counter++;
    x1[s] = x2[s] = y1[s] = y2[s] = 0;
    design(s);
    return s;
  }
  return -1;
}

void NotchBank::Keep(int slot, double depthDb) {
  if (!valid(slot) || !used[slot]) return;
  kept[slot] = true;
  releasing[slot] = false;
  target[slot] = std::min(0.0, depthDb);
}

void NotchBank::Release(int slot) {
  if (!valid(slot) || !used[slot]) return;
  releasing[slot] = true;
  kept[slot] = false;
  target[slot] = 0;
}

int NotchBank::OldestKept() const {
  int oldest = -1;
  for (int s = 0; s < kSlots; ++s) {
    if (used[s] && kept[s] && (oldest < 0 || addedAt[s] < addedAt[oldest])) oldest = s;
  }
  return oldest;
}

int NotchBank::KeptCount() const {
  int n = 0;
  for (int s = 0; s < kSlots; ++s)
    n += used[s] && kept[s];
  return n;
}

bool NotchBank::IsUsed(int slot) const {
  return valid(slot) && used[slot];
}

// The peaking equaliser of the Audio EQ Cookbook with gain depth.
void NotchBank::design(int s) {
  // A is the square root of the linear gain, hence 40 and not 20: at -12 dB A is about 0.5 and the
  // centre frequency keeps a quarter of its amplitude. At 0 dB A is 1 and the filter changes
  // nothing.
  double A = std::pow(10.0, depth[s] / 40);
  double w = 2 * std::numbers::pi * hz[s] / rate;
  double alpha = std::sin(w) / (2 * q[s]);
  double a0 = 1 + alpha / A;
  b0[s] = (1 + alpha * A) / a0;
  b1[s] = -2 * std::cos(w) / a0;
  b2[s] = (1 - alpha * A) / a0;
  a1[s] = -2 * std::cos(w) / a0;
  a2[s] = (1 - alpha / A) / a0;
}

void NotchBank::Apply(int16_t* samples, int n) {
  std::array<int, kSlots> live{};
  int count = 0;
  for (int s = 0; s < kSlots; ++s) {
    if (!used[s]) continue;
    if (depth[s] != target[s]) {
      // The min and max stop exactly on the target, so comparing these doubles for equality works:
      // a target of -14 is reached as -6, -12, -14.
      depth[s] = depth[s] < target[s] ? std::min(target[s], depth[s] + kNotchStepDb)
                                      : std::max(target[s], depth[s] - kNotchStepDb);
      design(s);
    }
    if (releasing[s] && depth[s] == 0) {
      used[s] = false;
      releasing[s] = false;
      continue;
    }
    live[count++] = s;
  }
  if (count == 0) return;
  for (int i = 0; i < n; ++i) {
    double v = samples[i];
    for (int k = 0; k < count; ++k) {
      int s = live[k];
      double y = b0[s] * v + b1[s] * x1[s] + b2[s] * x2[s] - a1[s] * y1[s] - a2[s] * y2[s];
      x2[s] = x1[s];
      x1[s] = v;
      y2[s] = y1[s];
      y1[s] = y;
      v = y;
    }
    // Rounding and clamping wait until the live cuts have all run, so no cut works on a sample
    // already rounded or limited.
    samples[i] = static_cast<int16_t>(jrt::RoundD(std::clamp(v, -32768.0, 32767.0)));
  }
}

}  // namespace palimbrosa::voice
