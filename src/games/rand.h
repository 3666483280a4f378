// The games' random sources. SecureRand draws from the operating system for everything no other
// device has to repeat (table ids, colour draws, bot picks and paces, shuffles); JavaRand is the
// phones' own generator, so a bot decision seeded alike comes out alike on a phone and a PC.
#pragma once

#include <atomic>
#include <cstdint>

#include "jrt/random.h"

namespace palimbrosa::games {

class Rand {
 public:
  virtual ~Rand() = default;

  virtual bool NextBoolean() = 0;
  // In [0, 1).
  virtual double NextDouble() = 0;
  // In [0, n); 0 when n is below 1.
  virtual int32_t NextIntN(int32_t n) = 0;
  virtual int64_t NextLong() = 0;
};

// Fresh bits from the system at every call; it keeps no state, so one may be shared by any
// number of threads.
class SecureRand final : public Rand {
 public:
  // The lowest of the 64 bits.
  bool NextBoolean() override;
  // The top 53 bits times 2^-53.
  double NextDouble() override;
  // 0 when n < 2; otherwise uniform, by drawing again whenever the 64 bits land in the last,
  // incomplete run of n values.
  int32_t NextIntN(int32_t n) override;
  // The 64 bits as a signed number.
  int64_t NextLong() override;
};

// How SecureRand reads 8 bytes from the system: true when all 8 came. When the read fails the
// bits are the wall clock in nanoseconds times 0x9E3779B97F4A7C15 (mod 2^64), so a broken source
// never stops a game. The default reads getrandom(2); a test puts a failing reader in place.
using SecureRead = bool (*)(unsigned char (&bytes)[8]);
bool ReadSystemRandom(unsigned char (&bytes)[8]);
inline std::atomic<SecureRead> secureRandRead{&ReadSystemRandom};

// java.util.Random behind the games' interface. One per decision, owned by whoever thinks with
// it; not for two threads at once.
class JavaRand final : public Rand {
 public:
  explicit JavaRand(int64_t seed) : random_(seed) {}

  bool NextBoolean() override { return random_.NextBoolean(); }
  double NextDouble() override { return random_.NextDouble(); }
  int32_t NextIntN(int32_t n) override { return random_.NextIntN(n); }
  int64_t NextLong() override { return random_.NextLong(); }

 private:
  jrt::Random random_;
};

// new java.util.Random(seed): the state starts at (seed XOR 0x5DEECE66D) mod 2^48.
inline JavaRand NewJavaRand(int64_t seed) {
  return JavaRand(seed);
}

}  // namespace palimbrosa::games
