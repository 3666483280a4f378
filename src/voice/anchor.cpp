#include "voice/anchor.h"

#include <algorithm>
#include <cstdlib>

namespace palimbrosa::voice {

namespace {
constexpr int64_t kStepMs = 250;        // three blocks this far off the same way: a clock step
constexpr int64_t kLookMs = 500;        // the median is taken over this much of the past
constexpr int64_t kSettleSpanMs = 400;  // the look must span this much before it counts
constexpr int64_t kSettleMinMs = 10;    // the first settling ignores a median this small
constexpr int64_t kHeldMs = 200;        // a median past the tolerance must hold this long

// A disagreement's side: the capture times later than the stamps, or not.
bool capturedLater(int64_t d) {
  return d > 0;
}
}  // namespace

int64_t MicAnchor::Next(bool anchored, int64_t fifoStamp, int fifoLen, int64_t estimate,
                        int64_t monoNow, int64_t tolerance) {
  // Where the stamps put this block's first sample: after the samples still waiting, in whole ms
  // (halves up).
  const int64_t h = (int64_t(fifoLen) * 1000 + 8000) / 16000;
  if (!anchored) {
    forget();
    settled = false;
    kind = kFirstAnchor;
    return estimate - h;
  }

  kind = kNothing;
  dis[head] = estimate - (fifoStamp + h);
  when[head] = monoNow;
  head = (head + 1) % kRing;
  count = std::min(count + 1, kRing);
  auto back = [&](int i) { return (head - 1 - i + kRing) % kRing; };

  if (count >= 3) {
    const int64_t newest = dis[back(0)];
    int64_t lo = newest, hi = newest;
    bool step = true;
    for (int i = 0; i < 3; ++i) {
      int64_t d = dis[back(i)];
      step = step && std::abs(d) >= kStepMs && capturedLater(d) == capturedLater(newest);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    if (step && hi - lo <= tolerance) {
      forget();
      kind = kClockStep;
      return estimate - h;
    }
  }

  int n = 0;
  while (n < count && (n == 0 || monoNow - when[back(n)] <= kLookMs)) {
    scratch[n] = dis[back(n)];
    ++n;
  }
  const int64_t span = monoNow - when[back(n - 1)];
  std::sort(scratch.begin(), scratch.begin() + n);
  const int64_t m = scratch[n / 2];
  lastMin = scratch[0];
  lastMed = m;
  lastMax = scratch[n - 1];

  if (!settled && span >= kSettleSpanMs) {
    settled = true;
    if (std::abs(m) > kSettleMinMs) {
      forget();
      kind = kFirstSettling;
      return fifoStamp + m;
    }
  }
  if (span < kSettleSpanMs || std::abs(m) <= tolerance) {
    beyondSince = 0;
    beyondSign = 0;
    return fifoStamp;
  }
  const int sign = m > 0 ? 1 : -1;
  if (beyondSince == 0 || beyondSign != sign) {
    beyondSince = monoNow > 0 ? monoNow : 1;
    beyondSign = sign;
    return fifoStamp;
  }
  if (monoNow - beyondSince >= kHeldMs) {
    forget();
    kind = kHeld;
    return fifoStamp + m;
  }
  return fifoStamp;
}

void MicAnchor::forget() {
  count = 0;
  head = 0;
  beyondSince = 0;
  beyondSign = 0;
}

}  // namespace palimbrosa::voice
