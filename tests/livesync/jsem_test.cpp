// The Java-exact helpers where the Java platform cannot be asked directly: the text guard, the
// rules past the basic plane and the readers of stored values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "livesync/jsem.h"
#include "livesync/jsonvalue.h"
#include "wire/codec.h"

namespace palimbrosa::livesync {
namespace jsem_test {

constexpr int64_t kMaxLong = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();

TEST(Jsem, DigitsOutsideTheBasicPlaneAreNoDigits) {
  EXPECT_EQ(jdigit('7'), 7);
  EXPECT_EQ(jdigit(0x0663), 3);  // Arabic-Indic three
  EXPECT_EQ(jdigit(0xFF19), 9);  // full-width nine
  EXPECT_EQ(jdigit('a'), -1);
  EXPECT_EQ(jdigit(0x1D7CE), -1);  // a mathematical digit, but past U+FFFF
  EXPECT_EQ(jparse("\xF0\x9D\x9F\x8E", 32), std::nullopt);
}

TEST(Jsem, IdLessFallsBackToBytesWhenTextsReadAlike) {
  // A bad byte and a written U+FFFD read the same; the bytes still order them, both ways round.
  const std::string bad = "a\xFF";
  const std::string replacement = "a\xEF\xBF\xBD";
  EXPECT_NE(idLess(bad, replacement), idLess(replacement, bad));
  EXPECT_FALSE(idLess("same", "same"));
}

TEST(Jsem, SmallNumberHelpers) {
  EXPECT_EQ(round3(0.6), 0.6);
  EXPECT_EQ(round3(2.00049), 2.0);
  EXPECT_EQ(round3(1.2345), 1.235);
  EXPECT_EQ(clamp01(NAN), 0);
  EXPECT_EQ(clamp01(-3), 0);
  EXPECT_EQ(clamp01(1.5), 1);
  EXPECT_EQ(clamp01(0.25), 0.25);
  EXPECT_EQ(labs(-5), 5);
  EXPECT_EQ(labs(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(abs32(-2.5f), 2.5f);
  EXPECT_EQ(jtrim("\x01 a b\t\n"), "a b");
}

TEST(Jsem, GuardText) {
  struct Case {
    std::string in;
    int max;
    std::string out;
  };
  const std::string seventy(70, 'n');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const Case cases[] = {
      {"  a\tb\ac  ", 64, "a bc"},
      {"a\r\nb", 64, "a b"},  // a carriage return is dropped, the line feed blanked
      {seventy, 64, std::string(64, 'n')},
      {std::string(63, 'x') + emoji, 64, std::string(63, 'x')},  // half a pair is dropped
      {std::string(62, 'x') + emoji, 64, std::string(62, 'x') + emoji},
      {"\a\a\ab", 1, "b"},  // dropped controls do not count
      {"a\xFF", 64, "a\xEF\xBF\xBD"},
      {"x  \t", 2, "x"},  // trimmed again after the cut
      {"abc", 0, ""},
      {"", 64, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(guardText(c.in, c.max), c.out) << '"' << c.in << "\" max " << c.max;
}

// The value of key "v" in a decoded {"v":raw}.
class Raw {
 public:
  explicit Raw(const std::string& raw) : o_(*wire::Decode("{\"v\":" + raw + "}")) {}
  const wire::Value* v() const { return field(o_, "v"); }

 private:
  wire::Object o_;
};

TEST(ValueReaders, Numbers) {
  struct Case {
    std::string raw;
    std::optional<int64_t> asLong;
    std::optional<int64_t> asInt;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {"4294967297", 4294967297, 1, "4294967297"},
      {"3.9e9", 3900000000, kMaxInt, "3.9E9"},
      {"1e400", kMaxLong, std::nullopt, std::nullopt},
      {"-1e400", std::numeric_limits<int64_t>::min(), std::nullopt, std::nullopt},
      {"\"12\"", 12, 12, "12"},
      {"\" 7.9 \"", 7, 7, " 7.9 "},
      {"\"1e400\"", kMaxLong, kMaxInt, "1e400"},
      {"\"abc\"", std::nullopt, std::nullopt, "abc"},
      {"1.0", 1, 1, "1.0"},
      {"-2.7", -2, -2, "-2.7"},
      {"true", std::nullopt, std::nullopt, "true"},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt},
      {"{\"a\":1}", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Raw r(c.raw);
    EXPECT_EQ(optLong(r.v()), c.asLong) << c.raw;
    EXPECT_EQ(optInt(r.v()), c.asInt) << c.raw;
    EXPECT_EQ(optString(r.v()), c.asString) << c.raw;
  }
  EXPECT_EQ(optLong(nullptr), std::nullopt);
  EXPECT_EQ(optString(nullptr), std::nullopt);
}

TEST(ValueReaders, DoublesAndBooleans) {
  EXPECT_EQ(optDouble(Raw("2.5").v(), 9), 2.5);
  EXPECT_EQ(optDouble(Raw("\"2.5\"").v(), 9), 2.5);
  EXPECT_EQ(optDouble(Raw("\"0x1p4\"").v(), 9), 16);
  EXPECT_EQ(optDouble(Raw("1e400").v(), 9), 9);
  EXPECT_EQ(optDouble(Raw("\"x\"").v(), 9), 9);
  EXPECT_EQ(optDouble(Raw("false").v(), 9), 9);
  EXPECT_EQ(optDouble(nullptr, 9), 9);
  // "-0" is the integer zero to the codec, so its sign does not survive; nothing stored needs it.
  EXPECT_FALSE(std::signbit(optDouble(Raw("-0").v(), 9)));
  EXPECT_TRUE(std::signbit(optDouble(Raw("-0.0").v(), 9)));

  EXPECT_EQ(optBool(Raw("true").v()), true);
  EXPECT_EQ(optBool(Raw(" false ").v()), false);
  EXPECT_EQ(optBool(Raw("\"TRUE\"").v()), true);
  EXPECT_EQ(optBool(Raw("\"False\"").v()), false);
  EXPECT_EQ(optBool(Raw("\"yes\"").v()), std::nullopt);
  EXPECT_EQ(optBool(Raw("1").v()), std::nullopt);
  EXPECT_EQ(optBool(Raw("null").v()), std::nullopt);
  EXPECT_EQ(optBool(nullptr), std::nullopt);
}

}  // namespace jsem_test
}  // namespace palimbrosa::livesync
