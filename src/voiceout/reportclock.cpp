#include "voiceout/reportclock.h"

#include <algorithm>
#include <cmath>

namespace palimbrosa::voiceout {

void ReportClock::Note(double offset) {
  bool moved = false;
  if (n > 0 && offset < best - 2 * near) {
    for (int i = std::max(lowFrom, 0); lowFrom >= 0 && i < n && !moved; i++)
      moved = std::abs(offsets[static_cast<size_t>(i)] - offset) <= near;
    if (moved) {
      // Two of the reports since the first low one agree: the device is behind where it stood,
      // and the reports from before are dropped.
      std::move(offsets.begin() + lowFrom, offsets.begin() + n, offsets.begin());
      n -= lowFrom;
      lowFrom = -1;
    } else if (lowFrom < 0) {
      lowFrom = n;
    }
  } else {
    lowFrom = -1;
  }
  if (n == kReports) {
    std::move(offsets.begin() + 1, offsets.end(), offsets.begin());
    n--;
    if (lowFrom > 0) lowFrom--;
  }
  offsets[static_cast<size_t>(n++)] = offset;
  best = *std::max_element(offsets.begin(), offsets.begin() + n);
  // Right after a move, the next report soon shows whether two late ones only happened to agree.
  unsure = moved || offset < best - 2 * near;
}

}  // namespace palimbrosa::voiceout
