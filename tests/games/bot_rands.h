// Random sources for the bot tests: one that counts what a generator draws, and one that answers
// fixed values.
#pragma once

#include <cstdint>

#include "games/rand.h"

namespace palimbrosa::games::testing {

// A phone-exact generator that counts its draws.
class CountingRand final : public Rand {
 public:
  explicit CountingRand(int64_t seed) : rand_(NewJavaRand(seed)) {}

  bool NextBoolean() override { return ++draws, rand_.NextBoolean(); }
  double NextDouble() override { return ++draws, ++doubles, rand_.NextDouble(); }
  int32_t NextIntN(int32_t n) override { return ++draws, ++ints, rand_.NextIntN(n); }
  int64_t NextLong() override { return ++draws, rand_.NextLong(); }

  int draws = 0;
  int doubles = 0;
  int ints = 0;

 private:
  JavaRand rand_;
};

// Every NextDouble answers d, every NextIntN n - 1 at most `i`, every NextBoolean b.
class FixedRand final : public Rand {
 public:
  explicit FixedRand(double d, int32_t i = 0, bool b = false) : d_(d), i_(i), b_(b) {}

  bool NextBoolean() override { return b_; }
  double NextDouble() override { return d_; }
  int32_t NextIntN(int32_t n) override { return n < 1 ? 0 : (i_ < n ? i_ : n - 1); }
  int64_t NextLong() override { return 0; }

 private:
  double d_;
  int32_t i_;
  bool b_;
};

}  // namespace palimbrosa::games::testing
