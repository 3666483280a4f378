// Random texts for the differential tests: mostly the characters that make UTF-16 counting,
// ordering and case mapping interesting, in short runs so that edges meet often.
#pragma once

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "jrt/utf8.h"

namespace palimbrosa::jrt::testing {

// One code point (never a surrogate), drawn from a mix of ranges.
inline char32_t RandomCodePoint(std::mt19937_64& rng) {
  auto pick = [&](char32_t lo, char32_t hi) {
    return static_cast<char32_t>(std::uniform_int_distribution<uint32_t>(lo, hi)(rng));
  };
  switch (rng() % 16) {
    case 0:
    case 1:
      return pick(0x00, 0x20);  // controls and the blank
    case 2:
    case 3:
      return pick(0x21, 0x7E);
    case 4:
      return pick(0x80, 0xFF);
    case 5:
      return pick(0x100, 0x24F);  // Latin letters with their cases
    case 6:
      return pick(0x370, 0x3FF);  // Greek, with the sigmas
    case 7:
      return pick(0x400, 0x52F);  // Cyrillic
    case 8: {
      static constexpr char32_t kSpecial[] = {0x130,  0x131,  0x3A3,  0x3C2,  0x3C3,  0x307,
                                              0x301,  0x345,  0x200B, 0x200D, 0xAD,   0xA0,
                                              0x2028, 0x3000, 0xFEFF, 0xFFFD, 0xFF21, 0x1E9E};
      return kSpecial[rng() % std::size(kSpecial)];
    }
    case 9:
      return pick(0xE000, 0xFFFF);  // private use and the top of the basic plane
    case 10:
      return pick(0x1F600, 0x1F64F);  // emoji, two units each
    case 11: {
      // Above the basic plane: now and then anywhere, mostly in blocks with letters or digits.
      static constexpr char32_t kBlocks[][2] = {
          {0x10400, 0x1044F}, {0x1D400, 0x1D7FF}, {0x20000, 0x2A6DF}, {0x1F300, 0x1F5FF}};
      if (rng() % 4 == 0) return pick(0x10000, 0x10FFFF);
      const auto& block = kBlocks[rng() % std::size(kBlocks)];
      return pick(block[0], block[1]);
    }
    case 12:
      return pick(0x2000, 0x2BFF);  // punctuation, letterlike, numbers, symbols
    case 13:
      return pick(0x3000, 0x30FF);  // kana
    case 14:
      return pick(0x1E00, 0x1FFF);  // Latin and Greek extended
    default: {
      char32_t cp = pick(0x800, 0xFFFF);
      return (cp >= 0xD800 && cp <= 0xDFFF) ? cp - 0x800 : cp;
    }
  }
}

inline std::string RandomText(std::mt19937_64& rng, int maxChars) {
  std::string out;
  int n = static_cast<int>(rng() % static_cast<uint64_t>(maxChars + 1));
  for (int i = 0; i < n; ++i)
    detail::AppendUTF8(out, RandomCodePoint(rng));
  return out;
}

}  // namespace palimbrosa::jrt::testing
