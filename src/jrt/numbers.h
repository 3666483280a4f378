// Number routines that give exactly what the phones' Java platform gives: formatting, parsing,
// the narrowing casts and rounding. Every PC in a party must print and read numbers the same way
// the phones do, character for character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palimbrosa::jrt {

// Double.toString(double): "1.0", "0.001", "9.99E-4", "1.0E7", "NaN", "-Infinity", "-0.0".
std::string DoubleString(double x);
// Float.toString(float), on the shortest digits of the 32-bit value: 0.1f gives "0.1".
std::string FloatString(float x);
// Double.parseDouble(String); nullopt where the Java routine throws. Overflow gives infinity.
std::optional<double> ParseDouble(std::string_view s);

// The narrowing casts (double)→int, (double)→long, (long)→int.
int32_t D2I(double x);
int64_t D2L(double x);
int32_t L2I(int64_t x);
// Math.round(double) and Math.round(float).
int64_t RoundD(double x);
int32_t RoundF(float x);

// Integer.parseInt (bits 32) or Long.parseLong (any other bits) in radix 10; nullopt where
// Java throws. Any Unicode decimal digit counts; no blank is trimmed.
std::optional<int64_t> ParseInt(std::string_view text, int bits);

namespace detail {

// A positive finite value as decimal digits d1 d2 ... dn and the power of ten of d1, so that the
// value reads d1.d2...dn × 10^exponent.
struct Decimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// The shortest digits that read back as exactly x (those DoubleString starts from), for the
// other phone-exact formats that round on them.
Decimal ShortestDigits(double x);

}  // namespace detail

}  // namespace palimbrosa::jrt
