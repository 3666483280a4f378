// One step of UTF-8 reading shared by the encoder, the decoder's pre-pass and the readers. A byte
// that does not start a well-formed sequence counts as one U+FFFD on its own, the same rule the
// phone-exact text routines use, so every part of the system agrees on what a bad byte becomes.
#pragma once

#include <cstddef>
#include <string_view>

namespace palimbrosa::wire::detail {

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], or 0 when s[i] does not start
// one (overlong forms, encoded surrogates and values above U+10FFFF are not well-formed). The
// code point is stored in *cp when the sequence is well-formed.
inline size_t Utf8Seq(std::string_view s, size_t i, char32_t* cp) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // The second byte's allowed range depends on the lead byte; later bytes are always 80..BF.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k)
    c = (c << 6) | (at(k) & 0x3F);
  *cp = c;
  return len;
}

}  // namespace palimbrosa::wire::detail
