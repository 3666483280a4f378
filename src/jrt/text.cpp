#include "jrt/text.h"

#include <utf8proc.h>

#include "jrt/utf8.h"

namespace palimbrosa::jrt {
namespace {

using detail::AppendUTF8;
using detail::DecodeRune;
using detail::IsHighSurrogate;
using detail::IsLowSurrogate;
using detail::kReplacement;
using detail::Rune;

int unitCount(char32_t cp) {
  return cp >= 0x10000 ? 2 : 1;
}

// Walks a UTF-8 text one UTF-16 unit at a time without building the units.
class UnitReader {
 public:
  explicit UnitReader(std::string_view s) : s_(s) {}

  bool next(char16_t& unit) {
    if (low_ != 0) {
      unit = low_;
      low_ = 0;
      return true;
    }
    if (i_ == s_.size()) return false;
    auto b = static_cast<unsigned char>(s_[i_]);
    if (b < 0x80) {
      ++i_;
      unit = b;
      return true;
    }
    Rune r = DecodeRune(s_, i_);
    i_ += static_cast<size_t>(r.size);
    if (r.cp < 0x10000) {
      unit = static_cast<char16_t>(r.cp);
    } else {
      unit = static_cast<char16_t>(0xD800 + ((r.cp - 0x10000) >> 10));
      low_ = static_cast<char16_t>(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  char16_t low_ = 0;
};

// Steps of the Java platform's UTF-8 decoder: how many bytes one U+FFFD replaces.
bool notContinuation(unsigned char b) {
  return (b & 0xC0) != 0x80;
}

// The lead and the byte after it already rule a sequence out; when only that one byte follows
// the lead, this is the whole check.
bool malformed3Two(unsigned char b1, unsigned char b2) {
  return (b1 == 0xE0 && (b2 & 0xE0) == 0x80) || notContinuation(b2);
}

bool malformed3(unsigned char b1, unsigned char b2, unsigned char b3) {
  return malformed3Two(b1, b2) || notContinuation(b3);
}

size_t malformed3Len(unsigned char b1, unsigned char b2) {
  return malformed3Two(b1, b2) ? 1 : 2;
}

// Fewer than three bytes follow the lead.
bool malformed4Two(unsigned char b1, unsigned char b2) {
  return (b1 == 0xF0 && (b2 < 0x90 || b2 > 0xBF)) || (b1 == 0xF4 && (b2 & 0xF0) != 0x80) ||
         notContinuation(b2);
}

size_t malformed4Len(unsigned char b1, unsigned char b2, unsigned char b3) {
  if (b1 > 0xF4 || malformed4Two(b1, b2)) return 1;
  return notContinuation(b3) ? 2 : 3;
}

bool isDecimalDigit(char32_t cp) {
  return utf8proc_category(static_cast<int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

}  // namespace

int Len(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    n += unitCount(r.cp);
    i += static_cast<size_t>(r.size);
  }
  return n;
}

std::u16string Units(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  UnitReader reader(s);
  for (char16_t u; reader.next(u);)
    out += u;
  return out;
}

std::string FromUnits(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      AppendUTF8(out, detail::FromSurrogates(u, units[i + 1]));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      out += '?';
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

std::string Truncate(std::string_view s, int n) {
  if (n < 0) n = 0;
  // Find where the first n units end; bad bytes on the way are rewritten as U+FFFD.
  int units = 0;
  size_t i = 0;
  bool bad = false;
  bool halfPair = false;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    int w = unitCount(r.cp);
    if (units + w > n) {
      halfPair = units < n;
      break;
    }
    units += w;
    bad = bad || r.bad();
    i += static_cast<size_t>(r.size);
  }
  if (i == s.size()) return std::string(s);
  std::string out;
  if (!bad) {
    out.assign(s.substr(0, i));
  } else {
    out.reserve(i + 8);
    for (size_t k = 0; k < i;) {
      Rune r = DecodeRune(s, k);
      if (r.bad()) {
        AppendUTF8(out, kReplacement);
      } else {
        out.append(s.substr(k, static_cast<size_t>(r.size)));
      }
      k += static_cast<size_t>(r.size);
    }
  }
  // The first half of a cut surrogate pair is an unpaired surrogate, which encodes as "?".
  if (halfPair) out += '?';
  return out;
}

std::string_view Trim(std::string_view s) {
  // Every character at or below U+0020 is a single byte in UTF-8, and no byte of a longer
  // sequence (or a bad byte, which stands for U+FFFD) is that small.
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20)
    ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20)
    --end;
  return s.substr(begin, end - begin);
}

int Compare(std::string_view a, std::string_view b) {
  UnitReader ra(a);
  UnitReader rb(b);
  for (;;) {
    char16_t ua = 0;
    char16_t ub = 0;
    bool ha = ra.next(ua);
    bool hb = rb.next(ub);
    if (!ha || !hb) return (ha || hb) ? Len(a) - Len(b) : 0;
    if (ua != ub) return static_cast<int>(ua) - static_cast<int>(ub);
  }
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1) {
    parts.emplace_back(s.substr(start, at - start));
  }
  // No separator at all: the whole text, even when empty.
  if (parts.empty()) return {std::string(s)};
  parts.emplace_back(s.substr(start));
  while (!parts.empty() && parts.back().empty())
    parts.pop_back();
  return parts;
}

int Digit(char16_t ch, int radix) {
  if (radix < 2 || radix > 36) return -1;
  int value = -1;
  if (ch >= '0' && ch <= '9') {
    value = ch - '0';
  } else if (ch >= 'a' && ch <= 'z') {
    value = ch - 'a' + 10;
  } else if (ch >= 'A' && ch <= 'Z') {
    value = ch - 'A' + 10;
  } else if (ch >= 0xFF21 && ch <= 0xFF3A) {  // full-width capitals
    value = ch - 0xFF21 + 10;
  } else if (ch >= 0xFF41 && ch <= 0xFF5A) {  // full-width small letters
    value = ch - 0xFF41 + 10;
  } else if (ch > 0xFF && isDecimalDigit(ch)) {
    // Decimal digits come in runs of ten from zero, so the place in the run is the value.
    char16_t first = ch;
    while (first > 0 && isDecimalDigit(first - 1))
      --first;
    value = (ch - first) % 10;
  }
  return value < radix ? value : -1;
}

std::string DecodeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  auto replace = [&] { AppendUTF8(out, kReplacement); };
  size_t i = 0;
  while (i < n) {
    unsigned char b1 = at(i);
    if (b1 < 0x80) {
      out += static_cast<char>(b1);
      ++i;
    } else if (b1 >= 0xC2 && b1 <= 0xDF) {
      if (i + 1 == n) {
        replace();
        break;
      }
      if (notContinuation(at(i + 1))) {
        replace();
        i += 1;
      } else {
        out.append(bytes.substr(i, 2));
        i += 2;
      }
    } else if (b1 >= 0xE0 && b1 <= 0xEF) {
      if (i + 2 < n) {
        unsigned char b2 = at(i + 1);
        if (malformed3(b1, b2, at(i + 2))) {
          replace();
          i += malformed3Len(b1, b2);
        } else {
          // A surrogate written as three bytes is not a character.
          bool surrogate = b1 == 0xED && b2 >= 0xA0;
          if (surrogate) {
            replace();
          } else {
            out.append(bytes.substr(i, 3));
          }
          i += 3;
        }
      } else if (i + 1 < n && malformed3Two(b1, at(i + 1))) {
        replace();
        i += 1;
      } else {
        replace();
        break;
      }
    } else if (b1 >= 0xF0 && b1 <= 0xF7) {
      if (i + 3 < n) {
        unsigned char b2 = at(i + 1);
        unsigned char b3 = at(i + 2);
        unsigned char b4 = at(i + 3);
        char32_t cp = (b1 & 0x07u) << 18 | (b2 & 0x3Fu) << 12 | (b3 & 0x3Fu) << 6 | (b4 & 0x3Fu);
        if (notContinuation(b2) || notContinuation(b3) || notContinuation(b4) || cp < 0x10000 ||
            cp > 0x10FFFF) {
          replace();
          i += malformed4Len(b1, b2, b3);
        } else {
          out.append(bytes.substr(i, 4));
          i += 4;
        }
      } else if (b1 > 0xF4 || (i + 1 < n && malformed4Two(b1, at(i + 1)))) {
        replace();
        i += 1;
      } else {
        // A sequence cut short by the end: one U+FFFD for the lead and its second byte, and
        // decoding goes on only when a byte follows that could not have continued it.
        replace();
        i += 2;
        if (i < n && notContinuation(at(i))) continue;
        break;
      }
    } else {
      replace();
      ++i;
    }
  }
  return out;
}

}  // namespace palimbrosa::jrt
