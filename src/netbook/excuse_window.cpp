// The excuse window: a device that steps back into the sound first catches up, stalling and
// staying silent out of step for a while. Up to 30 s of that is taken off its counted totals, so
// the book never rests a device for catching up.
#include <algorithm>

#include "netbook/health.h"

namespace palimbrosa::netbook {

// The end of the last window: 30 s after it opened, or earlier when the device played in step.
int64_t Dev::excuseEnd() const {
  const int64_t full = retFrom + kExcuseWindowMs;
  if (!retOpen && retTo != 0 && retTo < full) return retTo;
  return full;
}

int64_t Dev::newestSampleAt() const {
  return sN == 0 ? joinedAt : sAt[slot(sN - 1)];
}

void Health::Returned(std::string_view id, int64_t now, bool excuse) {
  Dev* d = Entry(id);
  if (d == nullptr || !excuse) return;
  if (d->retFrom != 0 && d->retOpen && now < d->retFrom + kExcuseWindowMs) return;
  if (d->retFrom != 0) {
    // The part of the earlier window that no sample has covered yet is still owed.
    const int64_t uncovered =
        std::min(now, d->excuseEnd()) - std::max(d->newestSampleAt(), d->retFrom);
    d->retOwe += std::max<int64_t>(0, uncovered);
  }
  d->retFrom = now;
  d->retTo = 0;
  d->retOpen = true;
}

void Dev::excuseReturn(int64_t now, int64_t stallRaw, int64_t quietRaw) {
  if (prevStallRaw == -1 || prevQuietRaw == -1) {
    // The first sample has no growth to take anything off.
    retOwe = 0;
    return;
  }
  int64_t d = 0;
  if (retFrom != 0) {
    d = std::max<int64_t>(0, std::min(now, excuseEnd()) - std::max(newestSampleAt(), retFrom));
  }
  d += retOwe;
  retOwe = 0;
  if (d <= 0) return;
  // A total that went backwards belongs to a new player page: all of it is growth.
  const auto growth = [d](int64_t raw, int64_t prev) {
    return std::clamp<int64_t>(raw < prev ? raw : raw - prev, 0, d);
  };
  excQuiet += growth(quietRaw, prevQuietRaw);
  excStall += growth(stallRaw, prevStallRaw);
}

}  // namespace palimbrosa::netbook
