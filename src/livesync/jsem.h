// The Java platform's number and text rules that the listening-round arithmetic needs, so that
// every reading, move and report line here comes out as the phones compute it. Where the shell's
// phone-exact helpers already do the same job they serve here too.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jrt/numbers.h"
#include "jrt/text.h"

namespace palimbrosa::livesync {

// Arrays.sort(double[]): ascending in Double.compare's total order, -0.0 before 0.0 and every
// NaN last.
void sortDoubles(std::span<double> v);

// String.compareTo(b) < 0: UTF-16 order, so "Z" comes before "a" and an emoji before U+FF5E.
// Texts that differ only in bad UTF-8 bytes (which read alike) fall back to byte order.
bool idLess(std::string_view a, std::string_view b);

// String.split with a literal one-character separator, trailing empty fields dropped.
inline std::vector<std::string> jsplit(std::string_view text, char sep) {
  return jrt::Split(text, sep);
}

// Character.digit(c, 10) for a character of the basic plane; -1 when it is no decimal digit.
int jdigit(char32_t c);

// Integer.parseInt (bits 32) or Long.parseLong (any other bits) in radix 10; nullopt where
// Java throws. Any Unicode decimal digit counts; no blank is trimmed.
inline std::optional<int64_t> jparse(std::string_view text, int bits) {
  return jrt::ParseInt(text, bits);
}

// Double.toString and Double.parseDouble.
inline std::string jdoubleString(double x) {
  return jrt::DoubleString(x);
}
inline std::optional<double> jparseDouble(std::string_view text) {
  return jrt::ParseDouble(text);
}

// String.trim(): bytes 0x00..0x20 off both ends.
inline std::string_view jtrim(std::string_view text) {
  return jrt::Trim(text);
}

// Math.round(double) and the (long) and (int) casts.
inline int64_t jround(double x) {
  return jrt::RoundD(x);
}
inline int64_t d2l(double x) {
  return jrt::D2L(x);
}
inline int32_t d2i(double x) {
  return jrt::D2I(x);
}

// x rounded to three decimals the way the phones round before they print.
inline double round3(double x) {
  return static_cast<double>(jround(x * 1000)) / 1000;
}

// x held in 0..1; NaN reads as 0.
inline double clamp01(double x) {
  if (!(x >= 0)) return 0;
  return x > 1 ? 1 : x;
}

// Math.abs: the smallest long stays itself, as on the phones.
inline int64_t labs(int64_t x) {
  return x < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(x)) : x;
}
inline float abs32(float x) {
  return std::fabs(x);
}

// The guard for stored song keys and sound-path names: trimmed, tabs and line feeds to blanks,
// other control characters (a carriage return among them) dropped, at most max UTF-16 units and
// never half a surrogate pair.
std::string guardText(std::string_view text, int max);

}  // namespace palimbrosa::livesync
