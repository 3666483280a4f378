/*
 * Checks the number routines against Java results written out by hand as literals, so it needs no
 * Java at run time. Formatting, parsing and rounding run through tables of input and expected
 * result, and a failing row prints its input or expected text; the casts are checked one call at a
 * time. The tests share just two constants and keep no state, so they can run in any order.
 */
#include "jrt/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace palimbrosa::jrt {
namespace numbers_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain notation holds from 0.001 up to just below 10^7, and values outside that range take an
// exponent. So 9999999 stays "9999999.0" while 10000000 becomes "1.0E7", and 0.000999 becomes
// "9.99E-4". Both forms keep at least one digit after the point.
TEST(DoubleString, LaysOutTheShortestDigits) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.001, "0.001"},
      {0.000999, "9.99E-4"},
      {9999999, "9999999.0"},
      {10000000, "1.0E7"},
      {1, "1.0"},
      {100, "100.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567.125, "1234567.125"},
      {1.5e-5, "1.5E-5"},
      {1.2345e20, "1.2345E20"},
      {-1e-300, "-1.0E-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
      // A single shortest digit is written as two digits rounded from the exact value.
      {std::numeric_limits<double>::denorm_min(), "4.9E-324"},
      {2 * std::numeric_limits<double>::denorm_min(), "9.9E-324"},
      // The shortest form, where Java 17 printed 9.999999999999999E22.
      {1e23, "1.0E23"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DoubleString(c.x), c.text) << c.text;
}

// The digits must be the shortest that tell neighbouring floats apart. Widening 0.1f to double
// first would give 0.10000000149011612 instead of "0.1".
TEST(FloatString, UsesTheDigitsOfThe32BitValue) {
  struct Case {
    float x;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e10f, "1.0E10"},
      {1.0f / 3, "0.33333334"},
      {100.0f, "100.0"},
      {16777216.0f, "1.6777216E7"},
      {std::numeric_limits<float>::max(), "3.4028235E38"},
      {std::numeric_limits<float>::denorm_min(), "1.4E-45"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FloatString(c.x), c.text) << c.text;
}

TEST(ParseDouble, AcceptsWhatJavaAccepts) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"  12.5  ", 12.5},
      {"\t-2\n\x01", -2},
      {"1e3", 1000},
      {"1.5f", 1.5},
      {"2d", 2},
      {"1E-2D", 0.01},
      {".5", 0.5},
      {"5.", 5},
      {"+7", 7},
      {"000123", 123},
      {"-Infinity", -kInf},
      {"+Infinity", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"0x1p4", 16},
      {"0x1p4f", 16},  // Java takes a suffix after a hexadecimal literal too
      {"-0X1.8P1", -3},
      {"0x.8p1", 1},
      {"0x1p-1075", 0},  // a tie rounds to even
      {"0x0p99999999999", 0},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      // Subnormal hexadecimal literals that glibc's strtod rounds one unit low.
      {"0x1.07FE128ceA28d8p-1023", std::bit_cast<double>(0x00083ff094675147ULL)},
      {"0x1.b2fDde1df0a4d8p-1023", std::bit_cast<double>(0x000d97eef0ef8527ULL)},
      {"0x1.fffffffffffff8p1023", kInf},
      {"-0x1p-2000", -0.0},
  };
  for (const Case& c : cases) {
    std::optional<double> got = ParseDouble(c.text);
    // Stops the test before an empty optional is dereferenced on the next line.
    ASSERT_TRUE(got.has_value()) << c.text;
    // This comparison takes -0.0 and 0.0 as equal and NaN as equal to nothing, so the sign of "-0"
    // and the NaN texts are checked separately after the loop.
    EXPECT_EQ(*got, c.value) << c.text;
  }
  EXPECT_TRUE(std::signbit(*ParseDouble("-0")));
  EXPECT_TRUE(std::isnan(*ParseDouble("NaN")));
  EXPECT_TRUE(std::isnan(*ParseDouble("-NaN")));
}

// Names must match in case, a hexadecimal literal needs its p exponent, and one type suffix at
// most may follow a number. The bytes c2 a0 are a no-break space, which is not trimmed like a
// blank, and ef bc 91 is a fullwidth digit one.
TEST(ParseDouble, RefusesWhatJavaRefuses) {
  const char* const cases[] = {
      "",          "   ",          "1_000", "1 000",     "inf",     "INF",   "nan",
      "Infinity1", "infinity",     "NaNd",  "Infinityf", "++1",     "+-1",   "-",
      ".",         "e5",           "1e",    "1e+",       "1ef",     "1ff",   "1.5.2",
      "0x1",       "0x1p",         "0xp1",  "0x.p1",     "0x1p4fd", "0x1.8", "1,5",
      "1\xc2\xa0", "\xef\xbc\x91", "f",     "d",         "0xg1p1",  "1e5.5", "- 1"};
  for (const char* text : cases)
    EXPECT_FALSE(ParseDouble(text).has_value()) << '"' << text << '"';
}

TEST(Casts, SaturateAndTruncateLikeJava) {
  EXPECT_EQ(D2I(kNaN), 0);
  EXPECT_EQ(D2I(3e9), 2147483647);
  // The lowest int is written as a difference because 2147483648 does not fit an int literal.
  EXPECT_EQ(D2I(-3e9), -2147483647 - 1);
  EXPECT_EQ(D2I(-2.9), -2);
  EXPECT_EQ(D2I(2.9), 2);
  EXPECT_EQ(D2I(2147483646.99), 2147483646);
  EXPECT_EQ(D2L(kNaN), 0);
  // 2^63 is one past the largest int64_t, and no double equals 2^63 - 1, so the result has to come
  // from saturation.
  EXPECT_EQ(D2L(0x1p63), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(D2L(-kInf), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(D2L(-0x1p63), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(D2L(-1.5), -1);
  // Doubles near 2^62 lie 1024 apart, so this is the next double after 2^62 and must convert
  // exactly.
  EXPECT_EQ(D2L(0x1p62 + 0x1p10), (int64_t{1} << 62) + 1024);
  // L2I keeps the low 32 bits and does not saturate: 2^32 + 5 gives 5, and 0x80000000 below
  // becomes the lowest int.
  EXPECT_EQ(L2I(4294967296 + 5), 5);
  EXPECT_EQ(L2I(0x80000000), -2147483647 - 1);
  EXPECT_EQ(L2I(-1), -1);
}

TEST(Round, TiesGoUp) {
  struct Case {
    double x;
    int64_t rounded;
  };
  const Case cases[] = {
      {2.5, 3},
      {-2.5, -2},
      {0.5, 1},
      {-0.5, 0},
      {0.49999999999999994, 0},
      {-0.5000000000000001, -1},
      {4503599627370497.0, 4503599627370497},
      {kNaN, 0},
      {kInf, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RoundD(c.x), c.rounded) << c.x;

  EXPECT_EQ(RoundF(2.5f), 3);
  EXPECT_EQ(RoundF(-2.5f), -2);
  // The float forms of the same traps: 0.49999997f + 0.5f rounds to 1, and 8388609 is 2^23 + 1,
  // where adding 0.5f would move on to 8388610.
  EXPECT_EQ(RoundF(0.49999997f), 0);
  EXPECT_EQ(RoundF(8388609.0f), 8388609);
  EXPECT_EQ(RoundF(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(RoundF(3e9f), 2147483647);
  EXPECT_EQ(RoundF(-3e9f), -2147483647 - 1);
}

}  // namespace numbers_test
}  // namespace palimbrosa::jrt
