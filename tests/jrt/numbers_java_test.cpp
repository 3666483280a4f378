// The number routines against the Java platform itself, on many random inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "java_oracle.h"
#include "jrt/numbers.h"

namespace palimbrosa::jrt {
namespace numbers_java_test {

using testing::Hex;
using testing::JavaOracle;

// Each test draws inputs from a fixed-seed generator, turns them into one request line apiece,
// sends the whole batch to the Java process in a single Ask and compares the answers with the
// routines under test. Answers carry no label, so they are matched by position, and inputs must be
// walked in the order their requests were pushed. Floating-point values travel as hexadecimal bit
// patterns, which keeps the sign of zero and every last bit; texts travel as hexadecimal bytes, so
// a newline or a stray byte inside one cannot break the line protocol. Several tests also count
// how many cases were really compared or accepted, so that a poor mix of inputs fails too.
std::string HexOf(uint64_t bits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bits));
  return buf;
}

// Doubles from every corner: raw bit patterns, short decimals, powers of ten and the edges of
// the positional range, subnormals.
double RandomDouble(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
    case 1:
      // Any 64 bits will do here, so NaN, the infinities and extreme exponents come up as well;
      // two of the six cases lead here.
      return std::bit_cast<double>(rng());
    case 2: {
      // At most seven digits over a power from 10^0 to 10^11: 1234567 and 3 give 1234.567.
      double digits = static_cast<double>(rng() % 10000000);
      return digits / std::pow(10.0, static_cast<double>(rng() % 12));
    }
    case 3: {
      static constexpr double kEdges[] = {0.001,
                                          1e7,
                                          9999999.0,
                                          1.0,
                                          0.1,
                                          1e23,
                                          1e22,
                                          5e-324,
                                          2.2250738585072014e-308,
                                          1.7976931348623157e308};
      double x = kEdges[rng() % std::size(kEdges)];
      // Zero to two steps to a neighbouring double, so the edge itself and the values just beside
      // it are drawn. A step up from the largest finite double gives infinity, and one down from
      // 5e-324 gives zero.
      for (int steps = static_cast<int>(rng() % 3); steps > 0; --steps) {
        x = std::nextafter(x, (rng() & 1) ? 0.0 : INFINITY);
      }
      return (rng() & 1) ? -x : x;
    }
    case 4:
      // A value below 2^52 leaves the sign and exponent bits clear.
      return std::bit_cast<double>(rng() % (uint64_t{1} << 52));  // subnormal
    default:
      // The exponent runs from -323 to 316, so the top of the range overflows to infinity. The
      // cast to int comes before the subtraction because an unsigned remainder would wrap instead
      // of going negative.
      return std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 640) - 323)) *
             (1 + static_cast<double>(rng() % 9));
  }
}

// The significant digits of a number text: "9.99E-4" gives "999", "100.0" gives "1".
std::string Significand(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // Digits of the exponent are not significant, so the scan ends here; signs and the point are
    // merely passed over.
    if (c == 'E') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  // Zeros land here, and so do texts without digits such as "NaN" and "Infinity".
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  // "100.0" has been gathered as "1000" and becomes "1". A nonzero digit is known to exist by now,
  // so the search cannot come back empty.
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The unsigned integer as wide as F, which bit_cast needs; comparing these instead of the numbers
// tells -0.0 from 0.0 and lets a NaN equal itself.
template <typename F>
using Bits = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;

// Reads through the C library, not through the ParseDouble under test, so a formatting check does
// not lean on another routine of ours. Floats go straight to strtof, since reading a double and
// then narrowing it would round twice.
template <typename F>
F ReadBack(const std::string& text) {
  if constexpr (sizeof(F) == 4) {
    return std::strtof(text.c_str(), nullptr);
  } else {
    return std::strtod(text.c_str(), nullptr);
  }
}

// Java 17's formatting is not always the shortest closest form: it may print more digits than
// needed ("9.999999999999999E22" for 1e23), the right number of digits but not the nearest
// ones (5.3222974E25 for a float nearer 5.3222975E25), or for the smallest subnormals one
// rounded digit where two are asked for. Such answers are not the reference; ours must then
// still read back exactly.
template <typename F>
void ExpectFormattedLikeJava(F x, const std::string& ours, const std::string& java,
                             int& notShortest) {
  // Equal text settles nearly all cases, NaN and the infinities among them; only differing texts
  // are weighed below.
  if (ours == java) return;
  std::string sigOurs = Significand(ours);
  std::string sigJava = Significand(java);
  bool tinySingleDigit = std::fpclassify(x) == FP_SUBNORMAL && sigJava.size() == 1;
  bool longer = sigJava.size() > sigOurs.size();
  // The distances are taken in long double because both texts may read back to x itself in the
  // type F, and then neither would seem farther.
  bool fartherSameLength =
      sigJava.size() == sigOurs.size() && std::fabs(std::strtold(java.c_str(), nullptr) - x) >
                                              std::fabs(std::strtold(ours.c_str(), nullptr) - x);
  // Java's text is set aside only when it is longer than ours, equally long but farther from x, or
  // a single digit for a subnormal. Each such case is counted for the caller, and ours must still
  // give back x bit for bit.
  if (longer || fartherSameLength || tinySingleDigit) {
    ++notShortest;
    EXPECT_EQ(std::bit_cast<Bits<F>>(ReadBack<F>(ours)), std::bit_cast<Bits<F>>(x))
        << ours << " reads back wrong";
    return;
  }
  // What is left is a real difference: ours has more digits than Java's, or as many without being
  // nearer.
  ADD_FAILURE() << "x=" << HexOf(std::bit_cast<Bits<F>>(x)) << " ours=" << ours << " java=" << java;
}

TEST(JavaNumbers, DoubleStringAndFloatString) {
  std::mt19937_64 rng(1161);
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<std::string> requests;
  for (int i = 0; i < 60000; ++i) {
    doubles.push_back(RandomDouble(rng));
    requests.push_back("dstr " + HexOf(std::bit_cast<uint64_t>(doubles.back())));
  }
  for (int i = 0; i < 40000; ++i) {
    // Odd turns take any 32-bit pattern; even turns narrow a drawn double, which brings short
    // decimals and the edges of the positional range to the float routine.
    float f = (i % 2) ? std::bit_cast<float>(static_cast<uint32_t>(rng()))
                      : static_cast<float>(RandomDouble(rng));
    floats.push_back(f);
    requests.push_back("fstr " + HexOf(std::bit_cast<uint32_t>(f)));
  }
  auto answers = JavaOracle::Get().Ask(requests);
  // Ask returns nothing when the oracle fails, so this must stop the test before the answers are
  // indexed.
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  int notShortest = 0;
  for (size_t i = 0; i < doubles.size(); ++i) {
    ExpectFormattedLikeJava(doubles[i], DoubleString(doubles[i]), answers[i], notShortest);
  }
  for (size_t i = 0; i < floats.size(); ++i) {
    // Float requests were pushed after all the doubles, so the answer for float 0 stands at index
    // 60000.
    ExpectFormattedLikeJava(floats[i], FloatString(floats[i]), answers[doubles.size() + i],
                            notShortest);
  }
  // The exact comparison must have bitten on nearly every case.
  EXPECT_LT(notShortest, static_cast<int>(requests.size() / 20));
}

// Number texts from a loose grammar: mostly plausible literals, then bent by a few random
// edits, so that both what Java accepts and what it refuses are well covered.
std::string RandomNumberText(std::mt19937_64& rng) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Gives zero to maxLen characters, so a part of the literal may be missing altogether. The base
  // limits the draw to the front of the alphabet: 10 takes decimal digits only, 22 takes
  // hexadecimal digits in both cases.
  auto digits = [&](const char* alphabet, int base, int maxLen) {
    std::string out;
    for (int n = static_cast<int>(rng() % static_cast<uint64_t>(maxLen + 1)); n > 0; --n) {
      out += alphabet[rng() % static_cast<uint64_t>(base)];
    }
    return out;
  };
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  std::string s;
  // All of these are at or below the space character, the range that Java's String.trim strips.
  static constexpr char kPad[] = {' ', '\t', '\n', '\r', '\x01', '\x1f', '\x0b'};
  while (chance(15))
    s += kPad[rng() % std::size(kPad)];
  if (chance(35)) s += (rng() & 1) ? '-' : '+';
  // After a first sign this makes a doubled one, such as "+-"; without it, just a single sign.
  if (chance(3)) s += (rng() & 1) ? '-' : '+';
  int kind = static_cast<int>(rng() % 10);
  if (kind < 6) {
    // A quarter of the texts may have up to 25 whole digits, more than a double can hold, so that
    // rounding is exercised.
    std::string whole = digits(kHex, 10, (rng() % 4 == 0) ? 25 : 4);
    s += whole;
    if (chance(50)) s += '.';
    s += digits(kHex, 10, 5);
    if (chance(40)) {
      s += (rng() & 1) ? 'e' : 'E';
      if (chance(50)) s += (rng() & 1) ? '-' : '+';
      // Up to five digits push the value far past overflow or underflow. The usual branch may add
      // no digit at all, leaving an unfinished exponent such as "1e".
      s += chance(10) ? std::to_string(rng() % 100000) : digits(kHex, 10, 3);
    }
  } else if (kind < 9) {
    s += '0';
    s += (rng() & 1) ? 'x' : 'X';
    // Up to 16 digits here and 6 after the point make 88 bits, well over the 53 a double keeps.
    s += digits(kHex, 22, 16);
    if (chance(40)) s += '.';
    s += digits(kHex, 22, 6);
    // The other 15 in 100 lack the binary exponent that Java demands of a hexadecimal literal.
    if (chance(85)) {
      s += (rng() & 1) ? 'p' : 'P';
      if (chance(50)) s += (rng() & 1) ? '-' : '+';
      // The rare branch gives an exponent of up to 64 bits, which may not fit an int; the usual
      // one stays within 0 to 1099, around the limits of a double.
      s += chance(5) ? std::to_string(rng()) : std::to_string(rng() % 1100);
    }
  } else {
    // Java takes only the exact spellings "NaN" and "Infinity"; the rest differ in case or carry a
    // tail.
    static constexpr const char* kWords[] = {
        "NaN",      "Infinity", "nan",  "inf",       "INF",       "NAN", "Inf",
        "infinity", "INFINITY", "NaNd", "Infinityf", "Infinity1", "NaN0"};
    s += kWords[rng() % std::size(kWords)];
  }
  if (chance(20)) s += "fFdD"[rng() % 4];
  if (chance(3)) s += "fFdD"[rng() % 4];
  while (chance(15))
    s += kPad[rng() % std::size(kPad)];
  static constexpr char kNoise[] = "0123456789.eE+-xXpPfFdD_ aN\t";
  for (int edits = chance(25) ? 1 + static_cast<int>(rng() % 2) : 0; edits > 0; --edits) {
    // The position may equal the length: an insertion then appends, while the other two edits do
    // nothing.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0:
        // The array's size counts the closing null character, which the minus one keeps out of the
        // draw.
        s.insert(at, 1, kNoise[rng() % (std::size(kNoise) - 1)]);
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      default:
        if (at < s.size()) s[at] = kNoise[rng() % (std::size(kNoise) - 1)];
    }
  }
  if (chance(1)) s += "\u00a0";  // a blank that trim keeps
  return s;
}

TEST(JavaNumbers, ParseDouble) {
  std::mt19937_64 rng(2101);
  std::vector<std::string> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 100000; ++i) {
    texts.push_back(RandomNumberText(rng));
    requests.push_back("parse " + Hex(texts.back()));
  }
  auto answers = JavaOracle::Get().Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  int accepted = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::optional<double> ours = ParseDouble(texts[i]);
    // NaN is compared by name because many bit patterns stand for it; everything else must agree
    // to the last bit.
    std::string got = !ours               ? "refused"
                      : std::isnan(*ours) ? "NaN"
                                          : HexOf(std::bit_cast<uint64_t>(*ours));
    EXPECT_EQ(got, answers[i]) << "text \"" << texts[i] << "\" (hex " << Hex(texts[i]) << ")";
    // Counted from Java's answers, so the bounds below judge the mix of inputs and not our parser.
    accepted += answers[i] != "refused";
  }
  // Both sides of the grammar must be well represented.
  EXPECT_GT(accepted, 30000);
  EXPECT_LT(accepted, 80000);
}

// Long hexadecimal mantissas near and below the smallest normal double, where rounding to the
// subnormal grid has gone wrong before.
TEST(JavaNumbers, ParseDoubleSubnormalHex) {
  std::mt19937_64 rng(1161);
  static constexpr char kHex[] = "0123456789abcdefABCDEF";
  std::vector<std::string> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 20000; ++i) {
    std::string s = (rng() & 1) ? "-0x" : "0x";
    s += kHex[rng() % 22];
    s += '.';
    // Ten to 17 digits after the point are 40 to 68 bits, so many texts carry more than a double
    // can keep and must be rounded.
    for (int n = 10 + static_cast<int>(rng() % 8); n > 0; --n)
      s += kHex[rng() % 22];
    s += 'p';
    // Exponents from -1000 to -1079 span the smallest normal double, 2^-1022, and the smallest
    // subnormal, 2^-1074, so results run from normal numbers down to zero.
    s += std::to_string(-1000 - static_cast<int>(rng() % 80));
    texts.push_back(s);
    requests.push_back("parse " + Hex(s));
  }
  auto answers = JavaOracle::Get().Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  for (size_t i = 0; i < texts.size(); ++i) {
    std::optional<double> ours = ParseDouble(texts[i]);
    // Each text built here is a well-formed literal, so a refusal is itself a failure.
    ASSERT_TRUE(ours.has_value()) << texts[i];
    EXPECT_EQ(HexOf(std::bit_cast<uint64_t>(*ours)), answers[i]) << texts[i];
  }
}

TEST(JavaNumbers, CastsAndRounding) {
  std::mt19937_64 rng(3);
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<int64_t> longs;
  std::vector<std::string> requests;
  // Limits where a cast or rounding changes course: 2^31 and 2^63 are the first values too large
  // for int and long, and from 2^52 doubles have no fraction. 0.49999999999999994 is the double
  // just below one half: adding 0.5 rounds to 1.0, so a rounding made of that sum and a floor
  // would give 1, not 0.
  static constexpr double kEdges[] = {
      0x1p31, 0x1p63,       0.5,          0.49999999999999994, 0x1p52,
      0x1p53, 2147483647.0, 2147483647.5, 4503599627370495.5};
  for (int i = 0; i < 40000; ++i) {
    double x;
    switch (i % 4) {
      case 0:
        x = std::bit_cast<double>(rng());
        break;
      case 1:
        // Every second value is a tie, which Java's rounding takes upwards: -2.5 gives -2 and 2.5
        // gives 3.
        x = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 2;  // halves
        break;
      case 2: {
        x = kEdges[rng() % std::size(kEdges)];
        for (int steps = static_cast<int>(rng() % 3); steps > 0; --steps) {
          x = std::nextafter(x, (rng() & 1) ? 0.0 : INFINITY);
        }
        if (rng() & 1) x = -x;
        break;
      }
      default:
        // A whole number below 2^53 scaled by 2^-60 to 2^19 gives sizes from tiny fractions to
        // almost 2^72, beyond the range of a long.
        x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60);
        if (rng() & 1) x = -x;
    }
    doubles.push_back(x);
    requests.push_back("dcast " + HexOf(std::bit_cast<uint64_t>(x)));
  }
  for (int i = 0; i < 30000; ++i) {
    float f = (i % 2) ? std::bit_cast<float>(static_cast<uint32_t>(rng()))
                      : static_cast<float>(static_cast<int>(rng() % 2000001) - 1000000) / 2;
    floats.push_back(f);
    requests.push_back("fround " + HexOf(std::bit_cast<uint32_t>(f)));
  }
  for (int i = 0; i < 30000; ++i) {
    auto x = static_cast<int64_t>(rng());
    // A random shift spreads the magnitudes, so that values fitting in 32 bits turn up often; the
    // sign is kept.
    if (i % 2) x >>= rng() % 64;
    longs.push_back(x);
    requests.push_back("l2i " + std::to_string(x));
  }
  auto answers = JavaOracle::Get().Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  // One index runs through all three loops, which must follow the order of the pushes: doubles,
  // floats, longs.
  size_t k = 0;
  for (double x : doubles) {
    // A "dcast" request has one answer line with three results parted by blanks: the int cast, the
    // long cast and the rounding.
    std::string ours =
        std::to_string(D2I(x)) + " " + std::to_string(D2L(x)) + " " + std::to_string(RoundD(x));
    EXPECT_EQ(ours, answers[k++]) << "x=" << HexOf(std::bit_cast<uint64_t>(x));
  }
  for (float f : floats) {
    EXPECT_EQ(std::to_string(RoundF(f)), answers[k++]) << "f=" << HexOf(std::bit_cast<uint32_t>(f));
  }
  for (int64_t x : longs)
    EXPECT_EQ(std::to_string(L2I(x)), answers[k++]) << "x=" << x;
}

// Integer texts: mostly near the edges of the 32- and 64-bit ranges, with signs, blanks,
// letters and digits of other scripts mixed in.
std::string RandomIntegerText(std::mt19937_64& rng) {
  static const char* const kEdges[] = {"2147483647",
                                       "2147483648",
                                       "-2147483648",
                                       "-2147483649",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "-9223372036854775808",
                                       "-9223372036854775809",
                                       "0",
                                       "00"};
  // Whole pieces to insert, some of several bytes: digits of other scripts, one of which needs two
  // UTF-16 units, and a lone byte that is not valid UTF-8.
  static const char* const kBits[] = {"+",
                                      "-",
                                      " ",
                                      "5",
                                      "x",
                                      "\xD9\xA3" /* U+0663 */,
                                      "\xEF\xBC\x97" /* U+FF17 */,
                                      "\xF0\x9D\x9F\x8E" /* U+1D7CE */,
                                      "\xFF",
                                      "0",
                                      "9"};
  std::string s =
      rng() % 2 ? kEdges[rng() % std::size(kEdges)] : std::to_string(rng() >> (rng() % 64));
  for (int edits = static_cast<int>(rng() % 3); edits > 0; --edits) {
    // The position counts bytes, so a second insertion may split a digit of several bytes put in
    // by the first.
    const size_t at = rng() % (s.size() + 1);
    s.insert(at, kBits[rng() % std::size(kBits)]);
  }
  return s;
}

TEST(JavaNumbers, ParseIntIsParseIntAndParseLong) {
  std::mt19937_64 rng(17);
  // These fixed cases come first because the checks at the end look up answers 0 and 4 by index;
  // put new ones after them.
  std::vector<std::pair<std::string, int>> cases = {
      {"-2147483648", 32}, {"2147483648", 32}, {"+", 64},  {" 5", 64}, {"\xD9\xA3", 32},
      {"-", 32},           {"", 32},           {"+5", 32}, {"5.0", 64}};
  for (int i = 0; i < 20000; ++i)
    cases.emplace_back(RandomIntegerText(rng), rng() % 2 ? 32 : 64);
  std::vector<std::string> requests;
  for (const auto& [t, bits] : cases)
    requests.push_back("parseint " + Hex(t) + " " + std::to_string(bits));
  const auto answers = JavaOracle::Get().Ask(requests);
  ASSERT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  int accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto ours = ParseInt(cases[i].first, cases[i].second);
    EXPECT_EQ(ours ? std::to_string(*ours) : "refused", answers[i])
        << '"' << cases[i].first << "\" at " << cases[i].second << " bits";
    accepted += ours.has_value();
  }
  // These two hold Java's own answers to known values: the lowest 32-bit integer is accepted, and
  // the Arabic-Indic digit U+0663 reads as 3.
  EXPECT_EQ(answers[0], "-2147483648");
  EXPECT_EQ(answers[4], "3");
  EXPECT_GT(accepted, 3000);
}

}  // namespace numbers_java_test
}  // namespace palimbrosa::jrt
