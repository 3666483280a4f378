#include "wire/prepass.h"

#include <algorithm>
#include <cmath>

#include "jrt/numbers.h"
#include "jrt/utf8.h"

namespace palimbrosa::wire::detail {
namespace {

using jrt::detail::IsHighSurrogate;
using jrt::detail::IsLowSurrogate;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at s[i], or -1 when s[i] does not hold one.
int32_t UnicodeEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

struct NumberScan {
  size_t consumed;  // bytes the number grammar took, valid or not
  bool valid;
};

// Reads -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? greedily, as the parser's lexer does.
NumberScan ScanNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i]))
      ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !IsDigit(s[i])) return {i, false};
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return {i, false};
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return {i, false};
  }
  return {i, true};
}

// Does the number token round to infinity as a double? The parser itself would refuse it.
bool Overflows(std::string_view token) {
  // Without an exponent a number needs over 300 digits to reach the edge of the double range.
  const bool exponent = token.find_first_of("eE") != std::string_view::npos;
  if (!exponent && token.size() <= 300) return false;
  // Read correctly rounded, and with a point for a point whatever the process locale says.
  return std::isinf(jrt::ParseDouble(token).value_or(0));
}

class Mender {
 public:
  explicit Mender(std::string_view in) : in_(in) {}

  Prepared Run() {
    size_t i = 0;
    while (i < in_.size()) {
      const char c = in_[i];
      if (c == '"') {
        i = String(i + 1);
      } else if (c == '-' || IsDigit(c)) {
        const NumberScan scan = ScanNumber(in_.substr(i));
        if (!scan.valid) {
          // The parser stops here with its own error; nothing after it matters. Skipping what
          // the grammar took keeps the walk linear.
          i += std::max<size_t>(scan.consumed, 1);
          continue;
        }
        if (Overflows(in_.substr(i, scan.consumed)) && StandsAlone(i, i + scan.consumed)) {
          p_.overflows.push_back({ordinal_, c == '-'});
          Replace(i, i + scan.consumed, "0");
        }
        ++ordinal_;
        i += scan.consumed;
      } else {
        ++i;
      }
    }
    if (p_.mended) p_.text.append(in_.substr(copied_));
    return std::move(p_);
  }

 private:
  // May the number at [from, to) be swapped for "0"? Not when a neighbour could join the
  // stand-in into a number the original text never held ("--1e999" into "-0", "1e999.5" into
  // "0.5"); such a text is refused by the parser either way, as it should be.
  bool StandsAlone(size_t from, size_t to) const {
    if (from > 0 &&
        std::string_view("0123456789.eE+-").find(in_[from - 1]) != std::string_view::npos)
      return false;
    return to >= in_.size() || std::string_view(".eE").find(in_[to]) == std::string_view::npos;
  }

  // Walks a text from just after its opening quote; returns the offset after its closing quote.
  size_t String(size_t i) {
    while (i < in_.size()) {
      const char c = in_[i];
      if (c == '"') return i + 1;
      if (c == '\\') {
        const int32_t unit = UnicodeEscape(in_, i);
        if (unit < 0) {  // a short escape, or a malformed one the parser will refuse
          i += 2;
          continue;
        }
        if (IsHighSurrogate(unit) && IsLowSurrogate(UnicodeEscape(in_, i + 6))) {
          i += 12;
          continue;
        }
        if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) Replace(i, i + 6, "\\ufffd");
        i += 6;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        ++i;
        continue;
      }
      const jrt::detail::Rune r = jrt::detail::DecodeRune(in_, i);
      if (r.bad()) Replace(i, i + 1, "\xEF\xBF\xBD");
      i += static_cast<size_t>(r.size);
    }
    return i;
  }

  void Replace(size_t from, size_t to, std::string_view with) {
    if (!p_.mended) {
      p_.mended = true;
      p_.text.reserve(in_.size() + in_.size() / 8 + 16);
    }
    p_.text.append(in_.substr(copied_, from - copied_));
    p_.text.append(with);
    copied_ = to;
    p_.shifts.push_back({p_.text.size(), to});
  }

  std::string_view in_;
  Prepared p_;
  size_t copied_ = 0;
  int64_t ordinal_ = 0;
};

}  // namespace

size_t JsonNumberLength(std::string_view s) {
  const NumberScan scan = ScanNumber(s);
  return scan.valid ? scan.consumed : 0;
}

size_t Prepared::OriginalOffset(size_t pos) const {
  size_t out = 0, in = 0;
  for (const Shift& s : shifts) {
    if (s.out > pos) break;
    out = s.out;
    in = s.in;
  }
  return in + (pos - out);
}

Prepared Prepare(std::string_view text) {
  return Mender(text).Run();
}

}  // namespace palimbrosa::wire::detail
