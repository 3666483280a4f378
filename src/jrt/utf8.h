// Reading and writing UTF-8 one character at a time, shared by the text routines and the wire
// codec, so that every part of the system agrees on what a bad byte becomes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palimbrosa::jrt::detail {

constexpr char32_t kReplacement = 0xFFFD;

// One character read from UTF-8, or U+FFFD standing for a single bad byte.
struct Rune {
  char32_t cp;
  int size;  // bytes read: 1 for a bad byte

  // A bad byte, as opposed to a U+FFFD written out in the text.
  bool bad() const { return cp == kReplacement && size == 1; }
};

inline bool IsHighSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
inline bool IsLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
// The character that a high and a low surrogate stand for together.
inline char32_t FromSurrogates(char32_t high, char32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

inline bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// How many characters UTF-8 text holds, counted by the bytes that start one.
inline int CodePoints(std::string_view s) {
  int n = 0;
  for (unsigned char c : s)
    if (!isContinuation(c)) n++;
  return n;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Anything else is a
// bad byte, read alone, so every byte of a broken sequence stands for its own U+FFFD.
inline Rune DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  size_t left = s.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && isContinuation(at(i + 1))) {
      return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(i + 1) & 0x3F)), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3) {
      unsigned char b1 = at(i + 1);
      unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 >= lo && b1 <= hi && isContinuation(at(i + 2))) {
        return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(i + 2) & 0x3F)),
                3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4) {
      unsigned char b1 = at(i + 1);
      unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= lo && b1 <= hi && isContinuation(at(i + 2)) && isContinuation(at(i + 3))) {
        return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 |
                                      (at(i + 2) & 0x3F) << 6 | (at(i + 3) & 0x3F)),
                4};
      }
    }
  }
  return {kReplacement, 1};
}

inline void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace palimbrosa::jrt::detail
