/*
 * Turns numbered voice chunks into samples at device frames, held in a ring indexed by position
 * modulo its length. Place picks a start, from the seam or the given instant, and copies the chunk
 * in; Take reads a frame and clears its slot. Neither locks, so both belong on one thread.
 */
#include "voiceout/placer.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voiceout {

Placer::Placer(int rate_) : rate(rate_), ring(static_cast<size_t>(std::max(rate_, 1024)), 0.0f) {}

void Placer::Forget() {
  cursor = -1;
  winN = 0;
}

float Placer::Take(int64_t pos) {
  const size_t len = ring.size();
  float& slot = ring[static_cast<size_t>(((pos % static_cast<int64_t>(len)) + len) % len)];
  const float v = slot;
  slot = 0;
  return v;
}

double Placer::median() {
  std::copy(win.begin(), win.begin() + winN, scr.begin());
  std::sort(scr.begin(), scr.begin() + winN);
  if (winN % 2 == 1) return scr[winN / 2];
  return (scr[winN / 2 - 1] + scr[winN / 2]) / 2;
}

void Placer::Place(std::span<const int16_t> pcm, int samples, bool restart, uint64_t seq,
                   int64_t floor, double at) {
  const int64_t n = pcm.empty() ? samples : static_cast<int64_t>(pcm.size());
  if (n < 1) return;
  const double ms1 = rate / 1000.0;
  int64_t start = 0;
  int t = 0;
  if (restart || cursor < 0 || seq != last + 1) {
    start = std::llround(at);
    winN = 0;
    st.Placed++;
  } else if (cursor < floor) {
    start = std::llround(at);
    winN = 0;
    st.Behind++;
  } else {
    if (winN == kWindow) {
      std::move(win.begin() + 1, win.end(), win.begin());
      winN--;
    }
    win[winN++] = at - static_cast<double>(cursor);
    const double m = median();
    // At 48000 Hz a median beyond 1920 frames is a step and one beyond 48 a trim; with fewer than
    // three drifts even a huge one only trims.
    if (winN >= 3 && std::abs(m) > 40 * ms1) {
      start = std::llround(at);
      winN = 0;
      st.Steps++;
    } else {
      start = cursor;
      if (m > ms1) {
        t = 1;
        // The cursor ends one frame later, so the kept drifts shrink by one to stay comparable.
        for (int i = 0; i < winN; i++)
          win[i] -= 1;
        st.Repeats++;
      } else if (m < -ms1 && n > 1) {
        t = -1;
        for (int i = 0; i < winN; i++)
          win[i] += 1;
        st.Drops++;
      }
    }
  }
  last = seq;
  cursor = start + n + t;

  const int64_t len = static_cast<int64_t>(ring.size());
  int64_t late = 0;
  for (int64_t j = 0; j < n + t; j++) {
    const int64_t pos = start + j;
    if (pos < floor) {
      late++;
      continue;
    }
    // A frame a full lap ahead would overwrite the slot of one not yet taken.
    if (pos >= floor + len) break;
    float v = 0;
    if (!pcm.empty()) {
      int64_t k = j;
      // A drop lays 480 samples on 479 frames, skipping the first; a repeat fills 481, playing the
      // first twice.
      if (t == -1) k = j + 1;
      if (t == 1) k = j > 0 ? j - 1 : 0;
      v = pcm[static_cast<size_t>(std::min(k, n - 1))] / 32768.0f;
    }
    ring[static_cast<size_t>(pos % len)] = v;
  }
  if (late > 0) {
    st.LateSamples += late;
    st.LateChunks++;
  }
}

}  // namespace palimbrosa::voiceout
