/*
 * Turns each packet's capture time into a fixed-point position, or estimates one by counting back
 * from the end of the batch, then writes its frames into sample slots. The first packet that
 * reaches the window anchors the grid, fixing phase and slot count; later packets are rounded to
 * the nearest slot.
 */
#include "earcap/cutter.h"

#include <algorithm>
#include <bit>

namespace palimbrosa::earcap::detail {
namespace {

constexpr int64_t kFarthest = 100'000'000'000;  // 10,000 s in 100-ns units

// Division rounding toward minus infinity: a packet may start before the window.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero: -7 / 2 gives -3, corrected here to -4.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

cutter::cutter(int64_t t0q, int rate, int64_t W, int64_t latency)
    : t0q_(t0q), rate_(rate), W_(W), latency_(latency) {}

void cutter::add(int64_t now, std::span<const packet> packets) {
  int64_t total = 0;
  for (const packet& p : packets)
    if (p.frames > 0) total += p.frames;
  int64_t sum = 0;
  for (const packet& p : packets) {
    if (p.frames <= 0) continue;
    const int64_t age = now - p.qpc;
    // Believable stamps lie less than 50 ms ahead of now and less than 10 s behind it.
    const bool trusted =
        p.qpc != 0 && (p.flags & kTimestampError) == 0 && age > -500'000 && age < 100'000'000;
    if (trusted) {
      const int64_t d = p.qpc - t0q_;
      if (d >= -kFarthest && d <= kFarthest) place(p, d * rate_, false);
    } else {
      // The batch is taken to end at now less the latency, each packet's frames back to back.
      const int64_t d = now - t0q_ - latency_;
      // With two unstamped packets of 480 frames, the first starts 960 periods before the batch's
      // end and the second 480.
      if (d >= -kFarthest && d <= kFarthest) place(p, d * rate_ - (total - sum) * kUnit, true);
    }
    // Stamped packets count too, so that estimates after them keep their place in the batch.
    sum += p.frames;
  }
}

void cutter::place(const packet& p, int64_t position, bool estimated) {
  const int64_t end = position + int64_t{p.frames} * kUnit;
  if (!seen_) {
    seen_ = true;
    first_ = position;
    reach_ = end;
  } else if (end > reach_) {
    reach_ = end;
  }
  if (!anchored_) {
    // end - kUnit is the last frame's position: a packet wholly before or after the window must
    // not fix the grid.
    if (end - kUnit < 0 || position >= W_) return;
    anchor(position);
  }
  const bool silent = (p.flags & kSilent) != 0;
  // A hole has no samples, so n is 0 and its slots stay unfilled; a silent packet fills its slots
  // with zeros.
  const int64_t n = silent ? p.frames : std::min<int64_t>(p.frames, p.samples.size());
  // Half a unit before the floor rounds to the nearest slot: 0.6 periods gives 1, -0.6 gives -1.
  const int64_t k0 = floorDiv(position - phase_ + kUnit / 2, kUnit);
  const int64_t from = std::max<int64_t>(0, -k0);
  const int64_t to = std::min<int64_t>(n, n_ - k0);
  if (from >= to) return;
  packets_++;
  if (p.flags & kDiscontinuity) glitches_++;
  for (int64_t i = from; i < to; i++) {
    const int64_t k = k0 + i;
    if (!bit(filledBits_, k)) {
      set(filledBits_, k);
      filled_++;
      if (estimated) set(estimatedBits_, k);
    } else if (bit(estimatedBits_, k) && !estimated) {
      clear(estimatedBits_, k);  // a trusted stamp replaces an estimate
      overlap_++;
    } else {
      overlap_++;  // the first writer wins
      continue;
    }
    if (silent) {
      slots_[k] = 0;
      silent_++;
    } else {
      slots_[k] = p.samples[i];
    }
  }
}

void cutter::anchor(int64_t position) {
  anchored_ = true;
  phase_ = position % kUnit;
  if (phase_ < 0) phase_ += kUnit;
  // Counts the grid points in [phase_, W_): a phase of half a period in a window of 10 periods
  // gives 10 slots, at 0.5 to 9.5.
  n_ = W_ > phase_ ? (W_ - phase_ + kUnit - 1) / kUnit : 0;
  slots_.assign(n_, 0);
  filledBits_.assign((n_ + 63) / 64, 0);
  estimatedBits_.assign((n_ + 63) / 64, 0);
}

int64_t cutter::estimatedCount() const {
  int64_t n = 0;
  for (uint64_t w : estimatedBits_)
    n += std::popcount(w);
  return n;
}

}  // namespace palimbrosa::earcap::detail
