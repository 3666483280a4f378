// The Java-exact helpers of the timing arithmetic against the Java platform itself (the shared
// oracle of the phone-exact helpers), on the edge values the phones meet and many random ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../jrt/java_oracle.h"
#include "jrt/utf8.h"
#include "livesync/jsem.h"
#include "livesync/jsonvalue.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace jsem_java_test {

using jrt::testing::Hex;
using jrt::testing::JavaOracle;

// A short answer list is reported once and then padded with empty strings, so callers can index
// answers by request number without running past the end.
std::vector<std::string> Ask(const std::vector<std::string>& requests) {
  auto answers = JavaOracle::Get().Ask(requests);
  EXPECT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  answers.resize(requests.size());
  return answers;
}

// No leading zeros are written, so 0.0 becomes "0"; the answers are compared as text and depend on
// this form.
std::string HexOf(uint64_t bits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bits));
  return buf;
}

std::string Utf8(std::u32string_view cps) {
  std::string s;
  for (char32_t c : cps)
    jrt::detail::AppendUTF8(s, c);
  return s;
}

TEST(JavaHelpers, SortDoublesInJavasTotalOrder) {
  std::mt19937_64 rng(3120);
  // Java orders -0.0 before 0.0 and puts every NaN last, whatever its sign or payload. The
  // operator < can tell neither pair of zeros apart nor place a NaN, hence the several NaN
  // patterns here.
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    std::nan(""),
                                    -std::nan(""),
                                    std::bit_cast<double>(uint64_t{0x7ff0000000000123}),
                                    INFINITY,
                                    -INFINITY,
                                    -1.0,
                                    5e-324,
                                    -5e-324,
                                    1.0};
  std::vector<std::vector<double>> lists = {{0.0, -0.0, std::nan(""), -1.0}};
  for (int i = 0; i < 400; ++i) {
    std::vector<double> l(1 + rng() % 12);
    for (double& x : l) {
      // Half of the values are special and the rest are quarter steps from -2.5 to 2.5, so
      // duplicates are common. The cast to int comes before the subtraction because the
      // generator's unsigned result would wrap below zero.
      x = rng() % 2 ? kSpecial[rng() % std::size(kSpecial)]
                    : static_cast<double>(static_cast<int>(rng() % 21) - 10) / 4;
    }
    lists.push_back(l);
  }
  std::vector<std::string> requests;
  for (const auto& l : lists) {
    std::string r = "sortd ";
    for (size_t i = 0; i < l.size(); ++i)
      r += (i ? "," : "") + HexOf(std::bit_cast<uint64_t>(l[i]));
    requests.push_back(r);
  }
  const auto answers = Ask(requests);
  for (size_t k = 0; k < lists.size(); ++k) {
    std::vector<double> ours = lists[k];
    sortDoubles(ours);
    std::string got;
    // NaNs are written by name because Java's order treats them as equal, so their bits say
    // nothing about a correct sort.
    for (double x : ours)
      got += (std::isnan(x) ? std::string("NaN") : HexOf(std::bit_cast<uint64_t>(x))) + " ";
    EXPECT_EQ(got, answers[k]) << requests[k];
  }
  // The first list, spelled out: [-1.0, -0.0, 0.0, NaN].
  EXPECT_EQ(answers[0], "bff0000000000000 8000000000000000 0 NaN ");
}

// Texts from characters where UTF-16 order and code point order part: ASCII of both cases,
// the top of the basic plane, and characters above it (whose first unit is a surrogate).
std::string RandomId(std::mt19937_64& rng) {
  // U+10000 is the pair D800 DC00 in UTF-16 and sorts below U+E000 to U+FFFF there, although its
  // code point and its UTF-8 bytes sort above them. U+D7FF lies just under the surrogates.
  static constexpr char32_t kPool[] = {'Z',     'a',     'z',      '0',    '-',    0xE9,
                                       0xD7FF,  0xE000,  0xFF5E,   0xFFFD, 0xFFFF, 0x10000,
                                       0x1F600, 0x1F3B5, 0x10FFFF, 0x3042, 0x0663};
  std::u32string cps;
  // Lengths run from 0 to 4, so empty ids and ids that are prefixes of one another turn up.
  for (int n = static_cast<int>(rng() % 5); n > 0; --n)
    cps += kPool[rng() % std::size(kPool)];
  return Utf8(cps);
}

TEST(JavaHelpers, IdLessIsUtf16Order) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"Z", "a"}, {"ab", "abc"}, {Utf8(U"\U0001F600x"), Utf8(U"\uFF5Ex")}};
  for (int i = 0; i < 3000; ++i)
    pairs.emplace_back(RandomId(rng), RandomId(rng));
  std::vector<std::string> requests;
  for (const auto& [a, b] : pairs)
    requests.push_back("compare " + Hex(a) + " " + Hex(b));
  const auto answers = Ask(requests);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    // Only the sign of Java's compareTo matters, as its size is a difference of units or lengths.
    EXPECT_EQ(idLess(a, b), std::stoi(answers[i]) < 0) << Hex(a) << " vs " << Hex(b);
  }
  EXPECT_TRUE(idLess("Z", "a"));
  EXPECT_TRUE(idLess("ab", "abc"));
  // The first unit of U+1F600 is D83D, below FF5E, so it comes first; comparing the UTF-8 bytes,
  // F0 against EF, would give the opposite.
  EXPECT_TRUE(idLess(Utf8(U"\U0001F600"), Utf8(U"\uFF5E")));
}

TEST(JavaHelpers, JsplitIsStringSplit) {
  std::mt19937_64 rng(5);
  // Java's split drops trailing empty parts but keeps leading and inner ones: "a,,b,," gives "a",
  // "", "b" and ",,," gives no parts, while the empty text gives one empty part.
  std::vector<std::string> texts = {"", ",", "a,,b,,", ",a", "a", "3,1,42,1,1,57", ",,,"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n)
      s += "a,, 1"[rng() % 5];
    texts.push_back(s);
  }
  std::vector<std::string> requests;
  // 44 is the character code of the comma.
  for (const std::string& t : texts)
    requests.push_back("split " + Hex(t) + " 44");
  const auto answers = Ask(requests);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto parts = jsplit(texts[i], ',');
    // The count goes first so that no parts and one empty part cannot look alike.
    std::string got = std::to_string(parts.size());
    for (const std::string& p : parts)
      got += " " + Hex(p);
    EXPECT_EQ(got, answers[i]) << '"' << texts[i] << '"';
  }
}

TEST(JavaHelpers, NumberFormattingParsingAndCasts) {
  // Java writes plain decimals from 0.001 up to but not including 1e7 and an exponent outside that
  // range, so 9999999.0 stays plain and 1e7 becomes "1.0E7".
  const double formatted[] = {1e7,   9999999.0, 0.001,    0.000999, -0.0,   1.0,
                              100.0, 0.125,     1.234e-5, 92.27,    -60.09, 1.7976931348623157e308,
                              5e-324};
  // Java's parser accepts a type suffix, surrounding spaces and hexadecimal with a binary
  // exponent, but spells NaN and Infinity in just one case. "1e400" is not refused: it reads as
  // infinity.
  const char* const parsed[] = {"1e3d",     " 2.5 ", "0x1p4", "-Infinity", "1_000", "inf",  "nan",
                                "INFINITY", "1 000", "",      "+Infinity", "NaN",   "1e400"};
  // Java casts saturate and turn NaN into 0, so 3.9e9 becomes 2147483647 as an int. Rounding sends
  // halves upwards, 2.5 to 3 and -2.5 to -2, and 0.49999999999999994 must give 0, though adding
  // 0.5 in floating point yields 1.
  const double cast[] = {2.5,  -2.5,  0.49999999999999994, -0.5, 3.9e9, -3e9, 1e19, -1e19, NAN,
                         92.5, -60.5, 4294967297.0};
  std::vector<std::string> requests;
  for (double x : formatted)
    requests.push_back("dstr " + HexOf(std::bit_cast<uint64_t>(x)));
  for (const char* t : parsed)
    requests.push_back("parse " + Hex(std::string(t)));
  for (double x : cast)
    requests.push_back("dcast " + HexOf(std::bit_cast<uint64_t>(x)));
  const auto answers = Ask(requests);
  // One counter runs through all three groups, so these loops must keep the order in which the
  // requests were pushed.
  size_t k = 0;
  for (double x : formatted)
    EXPECT_EQ(jdoubleString(x), answers[k++]);
  for (const char* t : parsed) {
    const auto d = jparseDouble(t);
    const std::string got = !d               ? "refused"
                            : std::isnan(*d) ? "NaN"
                                             : HexOf(std::bit_cast<uint64_t>(*d));
    EXPECT_EQ(got, answers[k++]) << '"' << t << '"';
  }
  for (double x : cast) {
    EXPECT_EQ(
        std::to_string(d2i(x)) + " " + std::to_string(d2l(x)) + " " + std::to_string(jround(x)),
        answers[k++])
        << x;
  }
  // Where Java 17 prints more digits than the shortest that read back, the rule holds instead.
  EXPECT_EQ(jdoubleString(1e23), "1.0E23");
  EXPECT_EQ(jdoubleString(2e23), "2.0E23");
}

// A JSON number literal as a sender may write one.
std::string RandomJsonNumber(std::mt19937_64& rng) {
  static const char* const kEdges[] = {"4294967297",
                                       "3.9e9",
                                       "1e400",
                                       "-1e400",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "-9223372036854775809",
                                       "-0.0",
                                       "2147483648",
                                       "1e-400",
                                       "12",
                                       "1.5",
                                       "18446744073709551616"};
  if (rng() % 3 == 0) return kEdges[rng() % std::size(kEdges)];
  // The random shift spreads the sizes from one digit to twenty, past the range of a Java long; it
  // stays below 64 because a full-width shift is undefined.
  std::string digits = std::to_string(rng() >> (rng() % 64));
  // "-0" alone reads as the integer 0 here (see ValueReaders.DoublesAndBooleans).
  std::string s = rng() % 4 == 0 && digits != "0" ? "-" : "";
  s += digits;
  if (rng() % 3 == 0) s += "." + std::to_string(rng() % 1000);
  // Exponents run from -350 to 349, beyond both ends of a double, so overflow to infinity and
  // underflow to zero occur.
  if (rng() % 3 == 0)
    s += (rng() % 2 ? "e" : "E") + std::to_string(static_cast<int>(rng() % 700) - 350);
  return s;
}

TEST(JavaHelpers, ValueReadersOnNumbers) {
  std::mt19937_64 rng(23);
  std::vector<std::string> numbers;
  for (int i = 0; i < 5000; ++i)
    numbers.push_back(RandomJsonNumber(rng));
  std::vector<std::string> requests;
  for (const std::string& n : numbers)
    requests.push_back("jsonnum " + Hex(n));
  const auto answers = Ask(requests);
  for (size_t i = 0; i < numbers.size(); ++i) {
    const auto o = wire::Decode("{\"v\":" + numbers[i] + "}");
    ASSERT_TRUE(o.ok()) << numbers[i];
    const wire::Value* v = field(*o, "v");
    const auto asLong = optLong(v);
    const auto asInt = optInt(v);
    const auto asString = optString(v);
    // A JSON number cannot spell NaN, so getting the NaN default back can only mean that no number
    // was read.
    const double asDouble = optDouble(v, NAN);
    ASSERT_TRUE(asLong.has_value()) << numbers[i];
    // The line holds the long, the int, the string and the double's bits, in the order the oracle
    // answers them.
    const std::string ours =
        std::to_string(*asLong) + " " + (asInt ? std::to_string(*asInt) : "refused") + " " +
        asString.value_or("refused") + " " +
        (std::isnan(asDouble) ? "default" : HexOf(std::bit_cast<uint64_t>(asDouble)));
    if (ours == answers[i]) continue;
    // Java 17 prints some doubles with more digits than the shortest that read back
    // (1.36306769199613136E17), and the smallest subnormals with one digit rounded where two
    // are asked for (1.0E-323 for 9.9E-324); ours must then still read back exactly.
    const auto at = [](const std::string& line, int field) {
      // Fields count from 0 and are found by skipping that many spaces. In "12 12 12
      // 4028000000000000", field 2 starts at 6 and ends before 8. For the last field the search
      // finds no space, and substr cuts the oversized length at the end of the line.
      size_t from = 0;
      for (int f = 0; f < field; ++f)
        from = line.find(' ', from) + 1;
      return line.substr(from, line.find(' ', from) - from);
    };
    const std::string java = at(answers[i], 2);
    const std::string mine = at(ours, 2);
    // Leniency is for the string alone; the long, the int and the double's bits must still agree.
    EXPECT_EQ(at(ours, 0) + at(ours, 1) + at(ours, 3),
              at(answers[i], 0) + at(answers[i], 1) + at(answers[i], 3))
        << numbers[i];
    const double value = std::strtod(java.c_str(), nullptr);
    // Being different is excused only if our text is the shorter or the value is subnormal, and
    // the next check still demands that both texts read back to the same double.
    EXPECT_TRUE(mine.size() < java.size() || std::fpclassify(value) == FP_SUBNORMAL)
        << numbers[i] << ": ours " << ours << ", Java " << answers[i];
    EXPECT_EQ(std::strtod(mine.c_str(), nullptr), value) << numbers[i];
  }
}

}  // namespace jsem_java_test
}  // namespace palimbrosa::livesync
