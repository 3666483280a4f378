// Text routines counted the way the phones' Java platform counts: in UTF-16 units. Text is kept
// as UTF-8; a byte that is not part of valid UTF-8 counts as one U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::jrt {

// String.length(): the number of UTF-16 units. Never allocates.
int Len(std::string_view s);
// String.toCharArray(): s as UTF-16 units, each bad UTF-8 byte one U+FFFD.
std::u16string Units(std::string_view s);
// A String built from chars and encoded to UTF-8: a paired surrogate becomes its character,
// any other surrogate "?".
std::string FromUnits(std::u16string_view units);
// s.substring(0, n): s unchanged (byte for byte) when Len(s) <= n; a cut through a surrogate
// pair leaves "?". Short ASCII texts do not allocate.
std::string Truncate(std::string_view s, int n);
// String.trim(): drops characters U+0020 and below at both ends. Never allocates.
std::string_view Trim(std::string_view s);
// String.compareTo(String), by UTF-16 units.
int Compare(std::string_view a, std::string_view b);
// s.split(String.valueOf(sep)) with sep taken literally, trailing empty pieces dropped.
std::vector<std::string> Split(std::string_view s, char sep);
// String.toLowerCase(Locale.ROOT).
std::string ToLower(std::string_view s);
// Character.digit(char, int radix).
int Digit(char16_t ch, int radix);
// new String(bytes, UTF_8), with the Java decoder's replacement characters.
std::string DecodeUTF8(std::string_view bytes);

}  // namespace palimbrosa::jrt
