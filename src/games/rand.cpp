/*
 * Draws each number afresh from 8 bytes of system randomness, through the reader held in
 * secureRandRead. When that reader fails, secureBits falls back to the clock, so the SecureRand
 * methods still get 64 bits. They differ only in how they cut those bits down.
 */
#include "games/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <ctime>

namespace palimbrosa::games {
namespace {

constexpr uint64_t kClockScramble = 0x9E3779B97F4A7C15ull;

// The system's bits read little-endian, or the scrambled wall clock when the system gave none.
uint64_t secureBits() {
  unsigned char bytes[8];
  if (secureRandRead.load(std::memory_order_relaxed)(bytes)) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
      bits = bits << 8 | bytes[i];
    return bits;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ns =
      static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
  return ns * kClockScramble;
}

}  // namespace

bool ReadSystemRandom(unsigned char (&bytes)[8]) {
  for (;;) {
    // A signal can interrupt the read, so EINTR tries again; a short read or another error gives
    // false.
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got == static_cast<ssize_t>(sizeof bytes)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool SecureRand::NextBoolean() {
  return (secureBits() & 1) != 0;
}

double SecureRand::NextDouble() {
  return static_cast<double>(secureBits() >> 11) * 0x1p-53;
}

int32_t SecureRand::NextIntN(int32_t n) {
  if (n < 2) return 0;
  const uint64_t bound = static_cast<uint64_t>(n);
  // For n = 10 the limit is 2^64 - 6, a multiple of 10, so just the top six values are drawn
  // again.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    const uint64_t bits = secureBits();
    if (bits < limit) return static_cast<int32_t>(bits % bound);
  }
}

int64_t SecureRand::NextLong() {
  return static_cast<int64_t>(secureBits());
}

}  // namespace palimbrosa::games
