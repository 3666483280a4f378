/*
 * Pins how a value of one kind reads as another: text, double, 64-bit and 32-bit integer, and
 * boolean. A table runs every kind through the five basic readers, which give nullopt where no
 * reading exists. The later tests cover the Opt and Arr readers, which look up a key or an index
 * first and return the caller's default, or a null pointer for objects and arrays, when nothing
 * suitable is there. Each default is chosen to show whether it was used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/codec.h"

namespace palimbrosa::wire {
namespace codec_readers_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
// Stands for "this reader gives nothing" in the table below.
constexpr std::nullopt_t no = std::nullopt;

// One value with the result expected from each reader, in the order toString, toFloat, toInt64,
// toInt, toBool.
struct Row {
  const char* name;
  Value v;
  std::optional<std::string> str;
  std::optional<double> flt;
  std::optional<int64_t> i64;
  std::optional<int32_t> i32;
  std::optional<bool> b;
};

TEST(CodecReaders, EveryKindByEveryReader) {
  // Integers narrow by keeping the low bits: 2^32+1 gives 1 as an int, and the largest uint64_t
  // gives -1. Doubles and texts drop the fraction and stop at the limits, with NaN giving 0, so
  // the text "4294967297" gives the largest int. The same digits as Value::Number narrow like an
  // integer. Texts are read through a double, which is why 2^53+1 comes back as 2^53. In the long
  // s row the literal is split so that the e isn't taken as another hex digit.
  const Row rows[] = {
      {"null", nullptr, no, no, no, no, no},
      {"true", true, "true", no, no, no, true},
      {"false", false, "false", no, no, no, false},
      {"int 10^16+1", int64_t{10000000000000001}, "10000000000000001", 1e16,
       int64_t{10000000000000001}, 1874919425, no},
      {"int 2^32+1", int64_t{4294967297}, "4294967297", 4294967297.0, int64_t{4294967297}, 1, no},
      {"int 2^31", int64_t{2147483648}, "2147483648", 2147483648.0, int64_t{2147483648}, kI32Min,
       no},
      {"int 1", 1, "1", 1.0, 1, 1, no},
      {"uint max", std::numeric_limits<uint64_t>::max(), "18446744073709551615",
       18446744073709551616.0, -1, -1, no},
      {"double 3.0", 3.0, "3.0", 3.0, 3, 3, no},
      {"double -2.7", -2.7, "-2.7", -2.7, -2, -2, no},
      {"double 1e300", 1e300, "1.0E300", 1e300, kI64Max, kI32Max, no},
      {"double -1e300", -1e300, "-1.0E300", -1e300, kI64Min, kI32Min, no},
      {"double NaN", kNaN, "NaN", kNaN, 0, 0, no},
      {"float 0.1", 0.1f, "0.1", static_cast<double>(0.1f), 0, 0, no},
      {"float 3e9", 3e9f, "3.0E9", 3e9, int64_t{3000000000}, kI32Max, no},
      {"text TRUE", "TRUE", "TRUE", no, no, no, true},
      {"text fAlSe", "fAlSe", "fAlSe", no, no, no, false},
      {"text with long s",
       "fal\xc5\xbf"
       "e",
       "fal\xc5\xbf"
       "e",
       no, no, no, false},
      {"text truee", "truee", "truee", no, no, no, no},
      {"text 1", "1", "1", 1.0, 1, 1, no},
      {"text 42", "42", "42", 42.0, 42, 42, no},
      {"text 2^53", "9007199254740992", "9007199254740992", 9007199254740992.0,
       int64_t{9007199254740992}, kI32Max, no},
      {"text 2^53+1", "9007199254740993", "9007199254740993", 9007199254740992.0,
       int64_t{9007199254740992}, kI32Max, no},
      {"text -2^53-1", "-9007199254740993", "-9007199254740993", -9007199254740992.0,
       int64_t{-9007199254740992}, kI32Min, no},
      {"text 2^32+1", "4294967297", "4294967297", 4294967297.0, int64_t{4294967297}, kI32Max, no},
      {"text 1e3", "1e3", "1e3", 1000.0, 1000, 1000, no},
      {"text +5", "+5", "+5", 5.0, 5, 5, no},
      {"text padded", " 12 ", " 12 ", 12.0, 12, 12, no},
      {"text 12.9", "12.9", "12.9", 12.9, 12, 12, no},
      {"text 1.5f", "1.5f", "1.5f", 1.5, 1, 1, no},
      {"text huge", "99999999999999999999", "99999999999999999999", 1e20, kI64Max, kI32Max, no},
      {"text NaN", "NaN", "NaN", kNaN, 0, 0, no},
      {"text abc", "abc", "abc", no, no, no, no},
      {"text empty", "", "", no, no, no, no},
      {"number 2^32+1", Value::Number("4294967297"), "4294967297", 4294967297.0,
       int64_t{4294967297}, 1, no},
      {"number 3.0", Value::Number("3.0"), "3.0", 3.0, 3, 3, no},
      {"number true", Value::Number("true"), "true", no, no, no, no},
      {"list", List{1, "a"}, R"([1,"a"])", no, no, no, no},
      {"object", Object{{"b", List{}}, {"a", nullptr}}, R"({"a":null,"b":[]})", no, no, no, no},
      {"list with NaN", List{kNaN}, no, no, no, no, no},
  };
  const auto sameFloat = [](std::optional<double> a, std::optional<double> b) {
    // When either side is empty, they match only if both are.
    if (!a || !b) return a.has_value() == b.has_value();
    // NaN is unequal to itself, so the NaN rows need this second test.
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
  };
  for (const Row& r : rows) {
    EXPECT_EQ(toString(r.v), r.str) << r.name;
    // The -1 serves the message only; there it can also mean that nothing was read.
    EXPECT_TRUE(sameFloat(toFloat(r.v), r.flt)) << r.name << ": " << toFloat(r.v).value_or(-1);
    EXPECT_EQ(toInt64(r.v), r.i64) << r.name;
    EXPECT_EQ(toInt(r.v), r.i32) << r.name;
    EXPECT_EQ(toBool(r.v), r.b) << r.name;
  }
}

TEST(CodecReaders, ReceivedNumbersReadAsThePhoneReadsThem) {
  const auto o = Decode(R"({"f":3.0,"big":10000000000000001,"t":"42","o":{},"n":null})");
  ASSERT_TRUE(o.ok());
  // The reader keeps the ".0", whereas Encode writes a double of 3.0 as "3".
  EXPECT_EQ(OptString(&*o, "f", ""), "3.0");
  EXPECT_EQ(OptInt64(&*o, "f", -1), 3);
  EXPECT_EQ(OptInt64(&*o, "big", -1), 10000000000000001);
  // 10^16+1 is 0x2386F26FC10001, and its low 32 bits, 0x6FC10001, are 1874919425.
  EXPECT_EQ(OptInt(&*o, "big", -1), 1874919425);
  EXPECT_EQ(OptInt(&*o, "t", -1), 42);
  EXPECT_EQ(OptInt(&*o, "o", -1), -1);
  EXPECT_EQ(OptInt(&*o, "n", -1), -1);
  EXPECT_EQ(OptInt(&*o, "absent", -1), -1);
  // An object has a text reading, its own JSON, so the default is not used here, although the
  // integer reader above falls back to it.
  EXPECT_EQ(OptString(&*o, "o", "d"), "{}");
  EXPECT_EQ(OptString(&*o, "n", "d"), "d");
  EXPECT_DOUBLE_EQ(OptFloat(&*o, "t", 0), 42.0);
  // A text of digits is no boolean, so this is the default and not a reading of 42.
  EXPECT_FALSE(OptBool(&*o, "t", false));
}

TEST(CodecReaders, FieldsOfAnObject) {
  const Object o{{"n", nullptr}, {"o", Object{{"x", 1}}}, {"l", List{1}}, {"b", "True"}};
  EXPECT_TRUE(Has(&o, "n"));
  EXPECT_TRUE(IsNull(&o, "n"));
  EXPECT_FALSE(Has(&o, "absent"));
  // An absent key counts as null as well. Only Has separates it from a key that holds null.
  EXPECT_TRUE(IsNull(&o, "absent"));
  EXPECT_FALSE(IsNull(&o, "o"));
  ASSERT_NE(OptObject(&o, "o"), nullptr);
  // The result of OptObject goes straight into the next reader. That works for a missing object
  // too, because the readers accept a null pointer.
  EXPECT_EQ(OptInt(OptObject(&o, "o"), "x", 0), 1);
  EXPECT_EQ(OptObject(&o, "l"), nullptr);
  ASSERT_NE(OptArray(&o, "l"), nullptr);
  EXPECT_EQ(OptArray(&o, "o"), nullptr);
  EXPECT_TRUE(OptBool(&o, "b", false));
  EXPECT_TRUE(OptBool(&o, "absent", true));

  // A missing object reads as one with no keys.
  EXPECT_FALSE(Has(nullptr, "n"));
  EXPECT_TRUE(IsNull(nullptr, "n"));
  EXPECT_EQ(OptString(nullptr, "n", "d"), "d");
  EXPECT_EQ(OptInt(nullptr, "n", 7), 7);
  EXPECT_EQ(OptInt64(nullptr, "n", 7), 7);
  EXPECT_EQ(OptFloat(nullptr, "n", 0.5), 0.5);
  EXPECT_TRUE(OptBool(nullptr, "n", true));
  EXPECT_EQ(OptObject(nullptr, "o"), nullptr);
  EXPECT_EQ(OptArray(nullptr, "l"), nullptr);
}

TEST(CodecReaders, ElementsOfAList) {
  const List l{"7", true, Object{{"a", 1}}, int64_t{4294967297}};
  EXPECT_EQ(ArrInt(l, 0, -1), 7);
  EXPECT_EQ(ArrInt(l, 1, -1), -1);  // booleans are never numbers
  EXPECT_EQ(ArrInt(l, 3, -1), 1);
  EXPECT_EQ(ArrInt64(l, 3, -1), 4294967297);
  // The first index on either side of the four elements, then the extremes of int64_t. Cut to 32
  // bits, the smallest would become 0 and wrongly find an element.
  for (int64_t i : {int64_t{-1}, int64_t{4}, kI64Max, kI64Min}) {
    EXPECT_EQ(ArrInt(l, i, -9), -9) << i;
    EXPECT_EQ(ArrInt64(l, i, -9), -9) << i;
    EXPECT_EQ(ArrString(l, i, "d"), "d") << i;
    EXPECT_EQ(ArrObject(l, i), nullptr) << i;
  }
  // ArrString gives booleans and objects a text, where ArrInt would return its default.
  EXPECT_EQ(ArrString(l, 1, "d"), "true");
  EXPECT_EQ(ArrString(l, 2, "d"), R"({"a":1})");
  ASSERT_NE(ArrObject(l, 2), nullptr);
  EXPECT_EQ(ArrObject(l, 0), nullptr);
}

TEST(CodecReaders, Nullable) {
  EXPECT_TRUE(nullable("").isNull());
  EXPECT_EQ(nullable("pc-1"), Value("pc-1"));
  // A null field keeps its key in the output instead of being left out.
  EXPECT_EQ(Encode(Object{{"srvIp", nullable("")}}), R"({"srvIp":null})");
}

}  // namespace codec_readers_test
}  // namespace palimbrosa::wire
