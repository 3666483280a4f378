#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "small_stack.h"
#include "wire/codec.h"

namespace palimbrosa::wire {
namespace codec_decode_test {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The one value of {"v":<number>}.
Value DecodeNumber(const std::string& number) {
  auto o = Decode("{\"v\":" + number + "}");
  EXPECT_TRUE(o.ok()) << number << ": " << (o.ok() ? "" : o.error());
  return o.ok() ? o->at("v") : Value();
}

TEST(CodecDecode, NumbersAreNormalisedFromTheirText) {
  struct Case {
    std::string text;
    Value want;
  };
  const Case cases[] = {
      {"5", int64_t{5}},
      {"-0", int64_t{0}},
      {"10000000000000001", int64_t{10000000000000001}},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"5.0", 5.0},
      {"-0.0", -0.0},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"9223372036854775808", 9.223372036854776e18},
      {"-9223372036854775809", -9.223372036854776e18},
      {"18446744073709551616", 1.8446744073709552e19},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"1.7976931348623159e308", kInf},  // just past the largest double
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {std::string(400, '9'), kInf},
      {"1e-999", 0.0},
      {"4.9e-324", 5e-324},
  };
  for (const Case& c : cases) {
    const Value got = DecodeNumber(c.text);
    EXPECT_EQ(got.kind(), c.want.kind()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    if (got.kind() == Value::Kind::Double) {
      EXPECT_EQ(std::signbit(got.asDouble()), std::signbit(c.want.asDouble())) << c.text;
    }
  }
  // Overflowing numbers anywhere in a message each keep their own place.
  const auto o = Decode(R"({"a":[1,-1e400,2.5,1e400,{"b":3}],"c":4})");
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(*o, (Object{{"a", List{int64_t{1}, -kInf, 2.5, kInf, Object{{"b", int64_t{3}}}}},
                        {"c", int64_t{4}}}));
}

TEST(CodecDecode, TextsAreUnescapedAndMended) {
  struct Case {
    std::string json;  // a JSON string literal
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "é€😀"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"é<&>\"", "é<&>"},
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xed\xa0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const Case& c : cases) {
    const auto o = Decode("{" + c.json + ":" + c.json + "}");
    ASSERT_TRUE(o.ok()) << c.json << ": " << o.error();
    EXPECT_EQ(*o, (Object{{c.want, c.want}})) << c.json;
  }
}

TEST(CodecDecode, StructureAndErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes; "*": the parser's own error
  };
  const Case cases[] = {
      {R"({"a":1})", ""},
      {" \t\r\n{\"a\":1}", ""},
      {R"({"a":1} and then garbage {)", ""},
      {R"({"a":1}{"b":)", ""},
      {R"([1,2])", "wire: not a JSON object"},
      {R"("x")", "wire: not a JSON object"},
      {"5", "wire: not a JSON object"},
      {"null", "wire: not a JSON object"},
      {"1e999", "wire: not a JSON object"},
      {"", "*"},
      {"   ", "*"},
      {"{", "*"},
      {R"({"a":})", "*"},
      {R"({"a":1,})", "*"},
      {R"({a:1})", "*"},
      {R"({"a":01})", "*"},
      {R"({"a":1.})", "*"},
      {R"({"a":-})", "*"},
      {R"({"a":+1})", "*"},
      {R"({"a":NaN})", "*"},
      {"{\"a\":\"\x01\"}", "*"},  // raw control character in a text
      {"{\"a\":1,\xff}", "*"},    // a bad byte outside a text stays an error
      {"\xEF\xBB\xBF{}", "*"},    // a byte order mark is not white space
      {std::string("{\"a\":1\0}", 8), "*"},
      {R"({"a":"\x"})", "*"},
      {R"({"a":"\u12"})", "*"},
      // Mending a text must not finish an unfinished message.
      {"{\"a\":\"\xff", "*"},
      {R"({"a":"\ud800)", "*"},
      {R"({"a":1e999)", "*"},
      {R"({"a":"x\")", "*"},
      // Nor join an overflowing number with its neighbours into a valid one.
      {R"({"a":[--1e999]})", "*"},
      {R"({"a":[1-1e999]})", "*"},
      {R"({"a":[1.-1e999]})", "*"},
      {R"({"a":[1e+-1e999]})", "*"},
      {R"({"a":[1e999.5]})", "*"},
      {R"({"a":[1e999e5]})", "*"},
      {R"({"a":[01e999]})", "*"},
      // A broken number early on is where reading ends, however long it is.
      {"{\"a\":[" + std::string(100000, '1') + ".]}", "*"},
  };
  for (const Case& c : cases) {
    const auto o = Decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << c.text << ": " << o.error();
    } else if (c.error == "*") {
      ASSERT_FALSE(o.ok()) << c.text;
      EXPECT_EQ(o.error().rfind("wire: bad JSON", 0), 0u) << c.text << ": " << o.error();
    } else {
      ASSERT_FALSE(o.ok()) << c.text;
      EXPECT_EQ(o.error(), c.error) << c.text;
    }
  }
  const auto garbage = Decode(R"({"a":1,"b":[true]} {"c":2})");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(*garbage, (Object{{"a", int64_t{1}}, {"b", List{true}}}));
}

TEST(CodecDecode, ErrorsPointAtTheOffendingByteOfTheOriginalText) {
  const auto plain = Decode(R"({"a":1,})");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().find("at byte 7:"), std::string::npos) << plain.error();
  // Each bad byte grew to three in the mended text; the offset still counts original bytes.
  const auto mended = Decode("{\"\xff\xff\":1,}");
  ASSERT_FALSE(mended.ok());
  EXPECT_NE(mended.error().find("at byte 8:"), std::string::npos) << mended.error();
  // The parser's echo of a long text is not repeated in the error.
  const auto unfinished = Decode("{\"a\":\"" + std::string(100000, 'x'));
  ASSERT_FALSE(unfinished.ok());
  EXPECT_LT(unfinished.error().size(), 300u) << unfinished.error();
  const auto refusedNumber = Decode("{\"a\":[" + std::string(100000, '1') + "e999.5]}");
  ASSERT_FALSE(refusedNumber.ok());
  EXPECT_LT(refusedNumber.error().size(), 300u);
}

TEST(CodecDecode, RepeatedKeyKeepsItsLastValue) {
  const auto o = Decode(R"({"a":{"x":[1]},"b":2,"a":{"y":3}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (Object{{"a", Object{{"y", int64_t{3}}}}, {"b", int64_t{2}}}));
}

TEST(CodecDecode, DecodeArray) {
  const auto l = DecodeArray(R"([1,"a",{"b":null},[]] tail)");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_EQ(*l, (List{int64_t{1}, "a", Object{{"b", nullptr}}, List{}}));
  const auto o = DecodeArray(R"({"a":1})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "wire: not a JSON array");
  EXPECT_FALSE(DecodeArray("[1,").ok());
}

// depth lists or objects, one inside the other, around a leaf.
std::string Nested(int depth, const std::string& open, const std::string& leaf,
                   const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i)
    s += open;
  s += leaf;
  for (int i = 0; i < depth; ++i)
    s += close;
  return s;
}

TEST(CodecDecode, NestingIsBoundedAndNeverRecurses) {
  testing::OnSmallStack([] {
    // 10000 levels in all: the outer object and 9999 lists below it.
    const std::string ok = "{\"k\":" + Nested(9999, "[", "", "]") + "}";
    auto o = Decode(ok);
    ASSERT_TRUE(o.ok()) << o.error();
    // The tree is written, copied, compared and read back without recursion too.
    EXPECT_EQ(Encode(*o), ok);
    const Object copy = *o;
    EXPECT_TRUE(copy == *o);
    Object other;
    other = copy;
    EXPECT_EQ(toString(other.at("k")), ok.substr(5, ok.size() - 6));

    const auto deep = Decode("{\"k\":" + Nested(10000, "[", "", "]") + "}");
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().find("nested more than 10000"), std::string::npos) << deep.error();
    EXPECT_TRUE(Decode(Nested(10000, "{\"a\":", "1", "}")).ok());
    EXPECT_FALSE(Decode(Nested(10001, "{\"a\":", "1", "}")).ok());
    EXPECT_FALSE(DecodeArray(Nested(1000000, "[", "", "")).ok());
  });
}

}  // namespace codec_decode_test
}  // namespace palimbrosa::wire
