/*
 * Note keeps minimums in two rolling buckets that Floor combines, so an old low need drops out as
 * later needs arrive.
 */
#include "voice/needfloor.h"

#include <algorithm>

namespace palimbrosa::voice {

void NeedFloor::Reset() {
  *this = NeedFloor{};
}

void NeedFloor::Note(int64_t need, int64_t now) {
  if (need <= 0) return;
  if (bucketAt == kUnset || now < bucketAt || now - bucketAt >= 2 * kBucketMs) {
    least = need;
    prevLeast = kNone;
    bucketAt = now;
    count = 1;
    return;
  }
  // The gap is under two buckets here, so this runs at most once: from 0, a need at 45000 moves
  // bucketAt to 30000.
  while (now - bucketAt >= kBucketMs) {
    bucketAt += kBucketMs;
    prevLeast = least;
    least = kNone;
  }
  least = std::min(least, need);
  if (count < std::numeric_limits<int64_t>::max()) ++count;
}

int64_t NeedFloor::Floor() const {
  if (count < 5) return -1;
  const int64_t m = std::min(least, prevLeast);
  return m == kNone ? -1 : m;
}

}  // namespace palimbrosa::voice
