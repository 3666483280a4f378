#include "jrt/numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "jrt/text.h"
#include "jrt/utf8.h"

namespace palimbrosa::jrt {
namespace {

using detail::Decimal;

// Reads what std::to_chars wrote in scientific form ("d.ddde+XX").
Decimal fromScientific(const char* first, const char* last) {
  Decimal d;
  const char* p = first;
  for (; p != last && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p != last) std::from_chars(p + (p[1] == '+' ? 2 : 1), last, d.exponent);
  return d;
}

// The shortest digits that read back as exactly x.
template <typename F>
Decimal shortest(F x) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

// x correctly rounded to two significant digits.
template <typename F>
Decimal twoDigits(F x) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 1);
  return fromScientific(buf, r.ptr);
}

// The number of significant digits; trailing zeros do not count.
int sigDigits(const Decimal& d) {
  int n = d.count;
  while (n > 1 && d.digits[n - 1] == '0')
    --n;
  return n;
}

// Lays a finite, non-zero value out the way the phones print it: plain positional form from
// 10^-3 up to (not including) 10^7, scientific form with at least two digits elsewhere.
template <typename F>
std::string format(F x) {
  std::string out;
  if (std::signbit(x)) {
    out += '-';
    x = -x;
  }
  Decimal d = shortest(x);
  d.count = sigDigits(d);
  if (d.exponent >= -3 && d.exponent < 7) {
    if (d.exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-d.exponent - 1), '0');
      out.append(d.digits, static_cast<size_t>(d.count));
      return out;
    }
    int whole = d.exponent + 1;
    for (int i = 0; i < whole; ++i)
      out += i < d.count ? d.digits[i] : '0';
    out += '.';
    if (d.count > whole) {
      out.append(d.digits + whole, static_cast<size_t>(d.count - whole));
    } else {
      out += '0';
    }
    return out;
  }
  // One digit alone would print as "5.0E-324" for a value nearer 4.9E-324; a second digit
  // rounded from the exact value keeps the text as close to x as two digits allow.
  if (d.count == 1) d = twoDigits(x);
  out += d.digits[0];
  out += '.';
  out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  out += 'E';
  out += std::to_string(d.exponent);
  return out;
}

template <typename F>
std::string formatSpecial(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  return format(x);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isSuffix(char c) {
  return c == 'f' || c == 'F' || c == 'd' || c == 'D';
}

// Where the digits (as isDigitOf tells them) and at most one point from s[i] on end, or 0 when
// they hold no digit.
size_t mantissaEnd(std::string_view s, size_t i, bool (*isDigitOf)(char)) {
  bool point = false;
  bool digit = false;
  for (; i < s.size(); ++i) {
    if (isDigitOf(s[i])) {
      digit = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return digit ? i : 0;
}

// Where an exponent's optional sign and decimal digits from s[i] on end, or 0 when no digit
// follows.
size_t exponentEnd(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && isDigit(s[i]))
    ++i;
  return i == digits ? 0 : i;
}

// The length of a decimal literal that starts s (digits with at most one point, then an
// optional exponent), or 0 when s does not start with one.
size_t decimalLength(std::string_view s) {
  size_t i = mantissaEnd(s, 0, isDigit);
  if (i == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) return exponentEnd(s, i + 1);
  return i;
}

// The length of a hexadecimal literal that starts s ("0x", hexadecimal digits with at most one
// point and at least one digit, then a binary exponent that is required), or 0.
size_t hexLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return 0;
  size_t i = mantissaEnd(s, 2, isHexDigit);
  if (i == 0 || i == s.size() || (s[i] != 'p' && s[i] != 'P')) return 0;
  return exponentEnd(s, i + 1);
}

// strtod reads a checked decimal literal correctly rounded, overflow included; the "C" locale
// keeps the point a point whatever the process's locale says.
double readLiteral(std::string_view literal) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(literal);
  return strtod_l(text.c_str(), nullptr, c);
}

// glibc's strtod rounds some subnormal hexadecimal literals one unit low; from_chars rounds them
// correctly. It refuses only what overflows to infinity or underflows to zero, and those strtod
// gets right.
double readHexLiteral(std::string_view literal) {
  bool negative = literal[0] == '-';
  size_t digits = literal.find_first_of("xX") + 1;
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data() + digits, literal.data() + literal.size(),
                                   value, std::chars_format::hex);
  if (ec == std::errc() && end == literal.data() + literal.size()) {
    return negative ? -value : value;
  }
  return readLiteral(literal);
}

}  // namespace

std::string DoubleString(double x) {
  return formatSpecial(x);
}

std::string FloatString(float x) {
  return formatSpecial(x);
}

std::optional<double> ParseDouble(std::string_view s) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  bool negative = s[0] == '-';
  std::string_view body = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  // The words are taken exactly: no suffix, no other spelling.
  if (body == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (body == "Infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  size_t length = hexLength(body);
  bool hex = length != 0;
  if (!hex) length = decimalLength(body);
  if (length == 0) return std::nullopt;
  // One type suffix may close either kind of literal ("1.5f", "0x1p4d").
  if (length != body.size() && !(length + 1 == body.size() && isSuffix(body[length]))) {
    return std::nullopt;
  }
  size_t sign = s.size() - body.size();
  std::string_view literal = s.substr(0, sign + length);
  return hex ? readHexLiteral(literal) : readLiteral(literal);
}

int32_t D2I(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

int64_t D2L(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (x <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

int32_t L2I(int64_t x) {
  return static_cast<int32_t>(static_cast<uint32_t>(x));
}

int64_t RoundD(double x) {
  if (std::isnan(x)) return 0;
  double f = std::floor(x);
  // x - f is exact (a fraction of a double is a double), so ties are seen as ties.
  if (x - f >= 0.5) f += 1;
  return D2L(f);
}

int32_t RoundF(float x) {
  double wide = x;
  if (std::isnan(wide)) return 0;
  double f = std::floor(wide);
  if (wide - f >= 0.5) f += 1;
  return D2I(f);
}

detail::Decimal detail::ShortestDigits(double x) {
  return shortest(x);
}

std::optional<int64_t> ParseInt(std::string_view text, int bits) {
  if (text.empty()) return std::nullopt;
  const bool wide = bits != 32;
  const int64_t most =
      wide ? std::numeric_limits<int64_t>::max() : int64_t{std::numeric_limits<int32_t>::max()};
  bool negative = false;
  int64_t limit = -most;
  size_t i = 0;
  // Below '0' as a character: a byte past ASCII starts a character above it.
  if (static_cast<unsigned char>(text[0]) < '0') {
    if (text[0] == '-') {
      negative = true;
      limit =
          wide ? std::numeric_limits<int64_t>::min() : int64_t{std::numeric_limits<int32_t>::min()};
    } else if (text[0] != '+') {
      return std::nullopt;
    }
    if (text.size() == 1) return std::nullopt;
    i = 1;
  }
  // The value builds up negatively, where the range reaches one further than on the positive
  // side, exactly as the Java routine does it.
  const int64_t floorBeforeTimesTen = limit / 10;
  int64_t value = 0;
  while (i < text.size()) {
    const detail::Rune r = detail::DecodeRune(text, i);
    i += static_cast<size_t>(r.size);
    const int digit = r.cp > 0xFFFF ? -1 : Digit(static_cast<char16_t>(r.cp), 10);
    if (digit < 0 || value < floorBeforeTimesTen) return std::nullopt;
    value *= 10;
    if (value < limit + digit) return std::nullopt;
    value -= digit;
  }
  return negative ? value : -value;
}

}  // namespace palimbrosa::jrt
