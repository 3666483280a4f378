#include "jrt/voicemath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "jrt/numbers.h"

// Every operation below must round on its own, as the phones' library does: a fused multiply-add
// would change last bits, so the compiler may not contract even where the target has one.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace palimbrosa::jrt {
namespace {

uint32_t highWord(double x) {
  return static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32);
}

uint32_t lowWord(double x) {
  return static_cast<uint32_t>(std::bit_cast<uint64_t>(x));
}

double fromWords(uint32_t high, uint32_t low) {
  return std::bit_cast<double>(uint64_t{high} << 32 | low);
}

// exp(x) − 1 without the loss near 0, by the same library family's algorithm: x = k·ln2 + r,
// then a rational approximation of exp(r) − 1 scaled by 2^k.
double voiceExpm1(double x) {
  constexpr double kOThreshold = 7.09782712893383973096e+02;  // 0x40862E42 FEFA39EF
  constexpr double kLn2Hi = 6.93147180369123816490e-01;       // 0x3FE62E42 FEE00000
  constexpr double kLn2Lo = 1.90821492927058770002e-10;       // 0x3DEA39EF 35793C76
  constexpr double kInvLn2 = 1.44269504088896338700e+00;      // 0x3FF71547 652B82FE
  constexpr double kQ1 = -3.33333333333331316428e-02;         // 0xBFA11111 111110F4
  constexpr double kQ2 = 1.58730158725481460165e-03;          // 0x3F5A01A0 19FE5585
  constexpr double kQ3 = -7.93650757867487942473e-05;         // 0xBF14CE19 9EAADBB7
  constexpr double kQ4 = 4.00821782732936239552e-06;          // 0x3ED0CFCA 86E65239
  constexpr double kQ5 = -2.01099218183624371326e-07;         // 0xBE8AFDB7 6E09C32D

  uint32_t hx = highWord(x);
  bool negative = (hx & 0x80000000u) != 0;
  hx &= 0x7fffffffu;

  // Huge and non-finite arguments.
  if (hx >= 0x4043687Au) {    // |x| >= 56·ln2
    if (hx >= 0x40862E42u) {  // |x| >= 709.78...
      if (hx >= 0x7ff00000u) {
        if (((hx & 0xfffffu) | lowWord(x)) != 0) return x + x;  // NaN
        return negative ? -1.0 : x;                             // exp(±∞) − 1
      }
      if (x > kOThreshold) return std::numeric_limits<double>::infinity();
    }
    if (negative) return -1.0;  // x < −56·ln2
  }

  // Argument reduction: x = k·ln2 + (hi − lo), kept as x = hi − lo with the rounding in c.
  int32_t k = 0;
  double c = 0;
  if (hx > 0x3fd62e42u) {    // |x| > 0.5·ln2
    if (hx < 0x3FF0A2B2u) {  // and |x| < 1.5·ln2
      double hi = negative ? x + kLn2Hi : x - kLn2Hi;
      double lo = negative ? -kLn2Lo : kLn2Lo;
      k = negative ? -1 : 1;
      x = hi - lo;
      c = (hi - x) - lo;
    } else {
      k = static_cast<int32_t>(kInvLn2 * x + (negative ? -0.5 : 0.5));
      double t = k;
      double hi = x - t * kLn2Hi;  // exact: t·ln2_hi has spare low bits
      double lo = t * kLn2Lo;
      x = hi - lo;
      c = (hi - x) - lo;
    }
  } else if (hx < 0x3c900000u) {  // |x| < 2^−54
    return x;
  }

  // x is now in the primary range.
  double hfx = 0.5 * x;
  double hxs = x * hfx;
  double r1 = 1.0 + hxs * (kQ1 + hxs * (kQ2 + hxs * (kQ3 + hxs * (kQ4 + hxs * kQ5))));
  double t = 3.0 - r1 * hfx;
  double e = hxs * ((r1 - t) / (6.0 - x * t));
  if (k == 0) return x - (x * e - hxs);

  double twopk = fromWords(static_cast<uint32_t>(0x3ff + k) << 20, 0);
  e = (x * (e - c) - c);
  e -= hxs;
  if (k == -1) return 0.5 * (x - e) - 0.5;
  if (k == 1) {
    if (x < -0.25) return -2.0 * (e - (x + 0.5));
    return 1.0 + 2.0 * (x - e);
  }
  if (k <= -2 || k > 56) {  // exp(x) − 1 needs no care for the 1 here
    double y = 1.0 - (e - x);
    y = k == 1024 ? y * 2.0 * 0x1p1023 : y * twopk;
    return y - 1.0;
  }
  if (k < 20) {
    double oneLess = fromWords(0x3ff00000u - (0x200000u >> k), 0);  // 1 − 2^−k
    return (oneLess - (e - x)) * twopk;
  }
  double twoToMinusK = fromWords(static_cast<uint32_t>(0x3ff - k) << 20, 0);
  double y = x - (e + twoToMinusK);
  y += 1.0;
  return y * twopk;
}

}  // namespace

double kLog1p(double f) {
  constexpr double kLg1 = 6.666666666666735130e-01;  // 0x3FE55555 55555593
  constexpr double kLg2 = 3.999999999940941908e-01;  // 0x3FD99999 9997FA04
  constexpr double kLg3 = 2.857142874366239149e-01;  // 0x3FD24924 94229359
  constexpr double kLg4 = 2.222219843214978396e-01;  // 0x3FCC71C5 1D8E78AF
  constexpr double kLg5 = 1.818357216161805012e-01;  // 0x3FC74664 96CB03DE
  constexpr double kLg6 = 1.531383769920937332e-01;  // 0x3FC39A09 D078C69F
  constexpr double kLg7 = 1.479819860511658591e-01;  // 0x3FC2F112 DF3E5244
  double s = f / (2.0 + f);
  double z = s * s;
  double w = z * z;
  double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  double r = t2 + t1;
  double hfsq = 0.5 * f * f;
  return s * (hfsq + r);
}

double jlog10(double x) {
  constexpr double kTwo54 = 1.80143985094819840000e+16;       // 0x43500000 00000000
  constexpr double kIvLn10Hi = 4.34294481878168880939e-01;    // 0x3FDBCB7B 15200000
  constexpr double kIvLn10Lo = 2.50829467116452752298e-11;    // 0x3DBB9438 CA9AADD5
  constexpr double kLog10Of2Hi = 3.01029995663611771306e-01;  // 0x3FD34413 509F6000
  constexpr double kLog10Of2Lo = 3.69423907715893078616e-13;  // 0x3D59FEF3 11F12B36

  auto hx = static_cast<int32_t>(highWord(x));
  uint32_t lx = lowWord(x);
  int32_t k = 0;
  if (hx < 0x00100000) {  // not a positive normal number
    if (((hx & 0x7fffffff) | lx) == 0) return -std::numeric_limits<double>::infinity();
    if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
    k -= 54;  // subnormal: scale into the normal range
    x *= kTwo54;
    hx = static_cast<int32_t>(highWord(x));
  }
  if (hx >= 0x7ff00000) return x + x;
  if (hx == 0x3ff00000 && lx == 0) return 0.0;

  // x = 2^k · m with m in about 0.707..1.414: m is halved once the top 20 fraction bits read
  // 434332 (0x6A09C) or more.
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  int32_t i = (hx + 0x95f64) & 0x100000;
  x = fromWords(static_cast<uint32_t>(hx | (i ^ 0x3ff00000)), lowWord(x));
  k += i >> 20;
  double y = k;
  double f = x - 1.0;
  double hfsq = 0.5 * f * f;
  double r = kLog1p(f);

  // hi carries the leading bits of f − hfsq so that hi·ivln10hi is exact.
  double hi = fromWords(highWord(f - hfsq), 0);
  double lo = (f - hi) - hfsq + r;
  double valHi = hi * kIvLn10Hi;
  double y2 = y * kLog10Of2Hi;
  double valLo = y * kLog10Of2Lo + (lo + hi) * kIvLn10Lo + lo * kIvLn10Hi;
  double w = y2 + valHi;
  valLo += (y2 - w) + valHi;
  return valLo + w;
}

double jtanh(double x) {
  uint32_t ix = highWord(x) & 0x7fffffffu;
  bool negative = std::signbit(x);
  if (ix >= 0x7ff00000u) return negative ? 1.0 / x - 1.0 : 1.0 / x + 1.0;  // ±1, or NaN

  double z;
  if (ix < 0x40360000u) {    // |x| < 22
    if (ix < 0x3c800000u) {  // |x| < 2^−55
      return x * (1.0 + x);
    }
    if (ix >= 0x3ff00000u) {  // |x| >= 1
      double t = voiceExpm1(2.0 * std::fabs(x));
      z = 1.0 - 2.0 / (t + 2.0);
    } else {
      double t = voiceExpm1(-2.0 * std::fabs(x));
      z = -t / (t + 2.0);
    }
  } else {
    z = 1.0;
  }
  return negative ? -z : z;
}

std::string jfmt(int decimals, bool plus, double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-Infinity" : plus ? "+Infinity" : "Infinity";
  if (decimals < 0) decimals = 0;

  detail::Decimal d = detail::ShortestDigits(std::fabs(x));
  std::string digits(d.digits, static_cast<size_t>(d.count));
  std::string whole;
  std::string fraction;
  if (d.exponent < 0) {
    whole = "0";
    fraction = std::string(static_cast<size_t>(-d.exponent - 1), '0') + digits;
  } else if (d.exponent + 1 < d.count) {
    whole = digits.substr(0, static_cast<size_t>(d.exponent + 1));
    fraction = digits.substr(static_cast<size_t>(d.exponent + 1));
  } else {
    whole = digits + std::string(static_cast<size_t>(d.exponent + 1 - d.count), '0');
  }
  if (fraction.size() < static_cast<size_t>(decimals) + 1)
    fraction.resize(static_cast<size_t>(decimals) + 1, '0');

  // Half up on the decimal digits: a 5 in the first dropped place carries, whatever follows.
  std::string kept = whole + fraction.substr(0, static_cast<size_t>(decimals));
  if (fraction[static_cast<size_t>(decimals)] >= '5') {
    size_t at = kept.size();
    while (at > 0 && kept[at - 1] == '9')
      kept[--at] = '0';
    if (at == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[at - 1];
    }
  }
  // Built by appending: GCC 12 warns falsely of overlapping copies on inserts and "-" + kept.
  std::string text;
  if (std::signbit(x)) {
    text += '-';
  } else if (plus) {
    text += '+';
  }
  size_t point = kept.size() - static_cast<size_t>(decimals);
  text.append(kept, 0, point);
  if (decimals > 0) {
    text += '.';
    text.append(kept, point);
  }
  return text;
}

}  // namespace palimbrosa::jrt

#if !defined(__clang__)
#pragma GCC pop_options
#endif
