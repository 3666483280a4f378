// java.util.Random: the phones' random generator, bit for bit. Each user owns its instance; it is
// not safe for two threads at once.
#pragma once

#include <cstdint>

namespace palimbrosa::jrt {

class Random {
 public:
  // new Random(seed).
  explicit Random(int64_t seed);

  int32_t NextInt();
  // nextInt(bound); n <= 0 gives 0 and leaves the seed untouched.
  int32_t NextIntN(int32_t n);
  int64_t NextLong();
  bool NextBoolean();
  double NextDouble();

 private:
  int32_t next(int bits);
  int64_t seed_;
};

inline Random NewRandom(int64_t seed) { return Random(seed); }

}  // namespace palimbrosa::jrt
