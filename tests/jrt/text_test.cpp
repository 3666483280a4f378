#include "jrt/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palimbrosa::jrt {
namespace text_test {

const std::string kFFFD = "\xef\xbf\xbd";

TEST(Len, CountsUTF16UnitsAndOneUnitPerBadByte) {
  struct Case {
    std::string text;
    int len;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00e9", 1},
      {"\U0001F600", 2},
      {"a\U0001F600b", 4},
      {"\xff", 1},
      {"\xe2\x82", 2},          // a cut sequence: each byte on its own
      {"\xed\xa0\x80", 3},      // a surrogate written out
      {"\xc0\xaf", 2},          // an overlong form
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
  };
  for (const Case& c : cases)
    EXPECT_EQ(Len(c.text), c.len) << c.text;
}

TEST(Units, GivesUTF16WithReplacementsForBadBytes) {
  EXPECT_EQ(Units("a\U0001F600"), (std::u16string{u'a', 0xD83D, 0xDE00}));
  EXPECT_EQ(Units("\xff"
                  "a"),
            (std::u16string{0xFFFD, u'a'}));
  EXPECT_EQ(Units("\u00e9"), std::u16string{0xE9});
}

TEST(FromUnits, PairsBecomeCharactersAndLoneSurrogatesQuestionMarks) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {{0xD83D, 0xDE00}, "\U0001F600"},
      {{0xD83D}, "?"},
      {{0xDE00, 0xD83D}, "??"},
      {{0xD83D, u'a'}, "?a"},
      {{0xD83D, 0xD83D, 0xDE00}, "?\U0001F600"},
      {{u'A', 0xE9, 0xFFFD}, "A\u00e9\ufffd"},
      {{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromUnits(c.units), c.text) << c.text;
}

TEST(Truncate, CutsAtUnitsAndLeavesShortTextsAlone) {
  struct Case {
    std::string text;
    int n;
    std::string cut;
  };
  const Case cases[] = {
      {"\U0001F600", 1, "?"},
      {"a\U0001F600", 2, "a?"},
      {"a\U0001F600", 3, "a\U0001F600"},
      {"\u00e9\U0001F600x", 2, "\u00e9?"},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 50, "abc"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"\xff"
       "abc",
       10,
       "\xff"
       "abc"},  // nothing cut: byte for byte
      {"\xff"
       "abc",
       2, kFFFD + "a"},  // cut: bad bytes become U+FFFD
  };
  for (const Case& c : cases)
    EXPECT_EQ(Truncate(c.text, c.n), c.cut) << c.text << " " << c.n;
}

TEST(Trim, DropsOnlyCharactersUpToTheBlank) {
  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("\x01\x1fx\t\n"), "x");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("\u00a0x\u3000"), "\u00a0x\u3000");
  EXPECT_EQ(Trim("\x7fx"), "\x7fx");
}

TEST(Compare, OrdersByUTF16Units) {
  struct Case {
    std::string a;
    std::string b;
    int order;
  };
  const Case cases[] = {
      {"a", "b", -1},
      {"ab", "a", 1},
      {"a", "abc", -2},
      {"", "", 0},
      {"abc", "abc", 0},
      {"\u00e9", "e", 0xE9 - 'e'},
      // Above U+FFFF sorts by its first surrogate, below U+E000..U+FFFF.
      {"\U0001F600", "\uff21", 0xD83D - 0xFF21},
      {"\xff", "\ufffd", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(Split, SplitsAtTheLiteralSeparatorAndDropsTrailingEmpties) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string text;
    char sep;
    Parts parts;
  };
  const Case cases[] = {
      {"10.0.0.1", '.', {"10", "0", "0", "1"}},
      {"a.b.", '.', {"a", "b"}},
      {"", '.', {""}},
      {".", '.', {}},
      {"...", '.', {}},
      {".a", '.', {"", "a"}},
      {"a..", '.', {"a"}},
      {"a..b", '.', {"a", "", "b"}},
      {"abc", '.', {"abc"}},
      {"a|b", '|', {"a", "b"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Split(c.text, c.sep), c.parts) << c.text;
}

TEST(ToLower, SimpleMappingWithTheTwoExceptions) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"HELLO World\x01", "hello world\x01"},
      {"\u0130", "i\u0307"},
      {"\u00c0B", "\u00e0b"},
      {"\u1e9e", "\u00df"},
      {"A\xff"
       "B",
       "a" + kFFFD + "b"},
      {"\U00010400", "\U00010428"},
      // A capital sigma that ends a word takes the final form.
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"\u039f\u03a3 \u03a4\u0397\u03a3.", "\u03bf\u03c2 \u03c4\u03b7\u03c2."},
      {"\u03a3", "\u03c3"},                            // nothing cased before it
      {"1\u03a3", "1\u03c3"},                          // a digit is not cased
      {"\u0391\u03a3\u0391", "\u03b1\u03c3\u03b1"},    // cased after it
      {"\u0391\u03a31", "\u03b1\u03c21"},              // a digit after it does not count
      {"\u0391\u03a31\u0392", "\u03b1\u03c31\u03b2"},  // but the word goes on past it
      {"\u0391-\u03a3", "\u03b1-\u03c2"},              // a hyphen joins the word
      {"\u0391\u03a3-\u0392", "\u03b1\u03c3-\u03b2"},
      {"\u0391.\u03a3", "\u03b1.\u03c2"},
      {"\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},  // marks stay with the letter
      {"\u0391\u200b\u03a3", "\u03b1\u200b\u03c2"},  // format characters are invisible
      {"\u0391\u00ad\u03a3", "\u03b1\u00ad\u03c2"},  // the soft hyphen joins like a hyphen
      {"\u0391\u00ad\u0301\u03a3", "\u03b1\u00ad\u0301\u03c3"},
      // After a character above U+FFFF the phones see a word boundary, unless that character
      // opens the text.
      {"\U00010400\u03a3", "\U00010428\u03c2"},
      {"b\U00010400\u03a3", "b\U00010428\u03c3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
}

TEST(Digit, LettersAndDecimalDigitsUpToTheRadix) {
  struct Case {
    char16_t ch;
    int radix;
    int value;
  };
  const Case cases[] = {
      {u'7', 10, 7},    {u'a', 10, -1},  {u'z', 36, 35},   {0x0663, 10, 3}, {u'5', 1, -1},
      {u'5', 37, -1},   {u'9', 9, -1},   {u'F', 16, 15},   {u'G', 16, -1},  {0xFF21, 36, 10},
      {0xFF5A, 36, 35}, {0xFF10, 10, 0}, {0x00B2, 10, -1}, {0x0967, 10, 1}, {0xD800, 36, -1},
      {0x2163, 10, -1}, {u' ', 36, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Digit(c.ch, c.radix), c.value)
        << std::hex << static_cast<int>(c.ch) << " radix " << std::dec << c.radix;
  }
}

TEST(DecodeUTF8, ReplacesLikeTheJavaDecoder) {
  auto repl = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += kFFFD;
    return s;
  };
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"\xe2\x82\xac", "\u20ac"},
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xe0\x80\x80", repl(3)},
      {"\xed\xa0\x80", repl(1)},
      {"\xf0\x9f\x98", repl(1)},
      {"\xc3", repl(1)},
      {"a\xff"
       "b",
       "a" + repl(1) + "b"},
      {"\xc3"
       "A",
       repl(1) + "A"},
      {"\xe1\x80"
       "A",
       repl(1) + "A"},  // one replacement for both bytes
      {"\xf0\x9f"
       "A",
       repl(1) + "A"},
      {"\xf0\x9f\x98"
       "A",
       repl(1) + "A"},
      {"\xf0\x9f\x98\x98\x98", "\U0001F618" + repl(1)},
      {"\xf4\x90\x80\x80", repl(4)},
      {"\xf8\x88\x80\x80\x80", repl(5)},
      {"\xc0\xaf", repl(2)},
      {"\xe0\x9f", repl(2)},
      {"\xe0\xa0", repl(1)},  // a good start cut by the end: decoding ends
      {"\xf0\x9f\x98\x80\xf0\x9f", "\U0001F600" + repl(1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeUTF8(c.bytes), c.text) << c.text;
}

}  // namespace text_test
}  // namespace palimbrosa::jrt
