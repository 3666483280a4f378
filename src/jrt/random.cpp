/*
 * Steps a 48-bit linear congruential generator whose single seed advances on each draw, so one
 * extra or missing draw changes all later results.
 */
#include "jrt/random.h"

namespace palimbrosa::jrt {
namespace {
constexpr int64_t kMultiplier = 0x5DEECE66DLL;
constexpr int64_t kAddend = 0xBLL;
constexpr int64_t kMask = (int64_t{1} << 48) - 1;
}  // namespace

// Only the low 48 bits of the argument matter.
Random::Random(int64_t seed) : seed_((seed ^ kMultiplier) & kMask) {}

int32_t Random::next(int bits) {
  // Unsigned arithmetic: the product wraps in 64 bits exactly as Java's long does.
  seed_ = static_cast<int64_t>((static_cast<uint64_t>(seed_) * kMultiplier + kAddend) & kMask);
  return static_cast<int32_t>(static_cast<uint64_t>(seed_) >> (48 - bits));
}

int32_t Random::NextInt() { return next(32); }

int32_t Random::NextIntN(int32_t n) {
  if (n <= 0) return 0;
  // A power of two takes the draw's high bits: n = 8 keeps the top three of 31.
  if ((n & -n) == n) return static_cast<int32_t>((int64_t{n} * next(31)) >> 31);
  int32_t r = next(31);
  int32_t v = r % n;
  // Java's test is r - v + (n - 1) < 0 in wrapping 32-bit arithmetic.
  while (static_cast<int32_t>(static_cast<uint32_t>(r) - static_cast<uint32_t>(v) +
                              static_cast<uint32_t>(n - 1)) < 0) {
    // Redraws from the incomplete last block, which would favour small results: n = 3 rejects
    // 2147483646 and 2147483647.
    r = next(31);
    v = r % n;
  }
  return v;
}

int64_t Random::NextLong() {
  int64_t hi = next(32);
  int64_t lo = next(32);
  // lo is signed, so a negative one borrows 1 from the high half; OR would not.
  return static_cast<int64_t>(static_cast<uint64_t>(hi) << 32) + lo;
}

bool Random::NextBoolean() { return next(1) != 0; }

double Random::NextDouble() {
  // The 53 bits scaled by 2^-53 stay below 1.
  return static_cast<double>((static_cast<int64_t>(next(26)) << 27) + next(27)) * 0x1.0p-53;
}

}  // namespace palimbrosa::jrt
