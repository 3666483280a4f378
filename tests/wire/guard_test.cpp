#include "wire/guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wire/songid.h"

namespace palimbrosa::wire {
namespace guard_test {

struct TextCase {
  std::string in;
  int cap;
  std::string want;
};

TEST(Text, CleansAndCaps) {
  const TextCase cases[] = {
      {" \t\r\n  \t", 10, ""},
      {"Song\tTitle", 20, "Song Title"},
      {"Line\none", 20, "Line one"},
      {"Song\rTitle", 20, "SongTitle"},
      {"x\x01y\x1Fz", 20, "xyz"},
      {"\x01\x02 abc \x1F", 20, "abc"},
      {"abc", 0, ""},
      {"abc", -5, ""},
      // Dropped controls do not count toward the cap.
      {"a\rb\rc", 2, "ab"},
      // A cap that ends just after a blank: the blank goes too.
      {"ab cd", 3, "ab"},
      // DEL and the C1 range stay; so do blanks above U+0020 at the ends.
      {"a\x7F\u0085b", 20, "a\x7F\u0085b"},
      {"\u00A0abc\u00A0", 20, "\u00A0abc\u00A0"},
      // Non-ASCII: the cap counts UTF-16 units, and a pair cut by it keeps neither half.
      {"caf\u00E9\tbar", 20, "caf\u00E9 bar"},
      {"\u00E9\u00E9\u00E9", 2, "\u00E9\u00E9"},
      {"ab\U0001F600", 3, "ab"},
      {"ab\U0001F600", 4, "ab\U0001F600"},
      {"\u00E9 b", 2, "\u00E9"},
      {"abcd\u00E9", 3, "abc"},
      {"\xFFok", 20, "\uFFFDok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.in, c.cap), c.want) << '"' << c.in << "\" cap " << c.cap;
  }
}

std::string Tags(std::string_view letters) {
  // Each tag is U+E0000 plus the letter; U+E007F cancels.
  std::string out;
  auto tag = [&](unsigned c) {
    out += "\xF3\xA0";
    out += static_cast<char>(0x80 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  };
  for (char c : letters)
    tag(static_cast<unsigned char>(c));
  tag(0x7F);
  return out;
}

const std::string kFlag = "\U0001F3F4";
const std::string kScotland = kFlag + Tags("gbsct");
const std::string kGrin = "\U0001F600";
const std::string kAcute = "\u0301";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(Name, CleansDisplayNames) {
  const TextCase cases[] = {
      // Nothing visible: callers fall back to their default.
      {" \u200B\uFEFF \u3000", 24, ""},
      {"\u3164\u2800\u115F", 24, ""},
      // Every kind of blank folds into one space; none leads, none trails.
      {"Ann\u3000\tBob", 24, "Ann Bob"},
      {"  a  \t b  ", 24, "a b"},
      {"a\u0085b\u00A0c\r\nd", 24, "a b c d"},
      // Controls, bidi overrides, noncharacters and the newest format controls go.
      {"x\x01y\x7F\x0Bz", 24, "xyz"},
      {"a\u202Eb\u2066c", 24, "abc"},
      {"a\uFFFE\U0001FFFF\uFDD0b", 24, "ab"},
      {"a\U00013439b", 24, "ab"},
      // Marks: at most 4 on a base, none at the start or after a blank.
      {"e" + Repeat(kAcute, 4), 24, "e" + Repeat(kAcute, 4)},
      {"e" + Repeat(kAcute, 5), 24, "e" + Repeat(kAcute, 4)},
      {"e" + Repeat(kAcute, 4) + "a" + kAcute, 24, "e" + Repeat(kAcute, 4) + "a" + kAcute},
      {kAcute + "abc", 24, "abc"},
      {"a " + kAcute + "b", 24, "a b"},
      // A variation selector only directly after its base.
      {"\u2764\uFE0F\uFE0F", 24, "\u2764\uFE0F"},
      {"e" + kAcute + "\uFE0F", 24, "e" + kAcute},
      {"\u845B\U000E0100", 24, "\u845B\U000E0100"},
      // Joiners: only between two things they can join.
      {"\u200D" + kGrin + "\u200D" + kGrin + "\u200D", 24, kGrin + "\u200D" + kGrin},
      {kGrin + "\u200D " + kGrin, 24, kGrin + " " + kGrin},
      {"a\u200C\u200Cb", 24, "a\u200Cb"},
      // The three subdivision flags stay whole; other tag runs leave a plain flag.
      {kScotland, 24, kScotland},
      {kFlag + Tags("gbwls") + "x", 24, kFlag + Tags("gbwls") + "x"},
      {kFlag + Tags("usca"), 24, kFlag},
      // A cap through a flag's tags or just after a joiner leaves nothing dangling.
      {"ab" + kScotland, 6, "ab" + kFlag},
      {"ab" + kScotland, 7, "ab" + kFlag},
      {"ab" + kScotland, 15, "ab" + kFlag},
      {"ab" + kScotland, 16, "ab" + kScotland},
      {kGrin + "\u200D" + kGrin, 3, kGrin},
      {"abcdefghij", 4, "abcd"},
      {"\u00E9t\u00E9  \u00E9t\u00E9", 4, "\u00E9t\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(c.in, c.cap), c.want) << '"' << c.in << "\" cap " << c.cap;
  }
}

// Text and Name copy bytes for ASCII and hand over to the UTF-16 walk at the first other byte;
// whatever the mix, the answer must be the walk's own.
TEST(TextAndName, ByteWisePathsAgreeWithTheUnitWalk) {
  const std::vector<std::string> pieces = {"a",      "b",      "Z",      " ",      "\t",
                                           "\n",     "\r",     "\x01",   "\x7F",   "\x0B",
                                           "\u00E9", "\u3000", "\u200D", "\u0301", "\xFF"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int len = static_cast<int>(rng() % 16);
    bool asciiOnly = round % 2 == 0;
    for (int i = 0; i < len; ++i)
      s += pieces[rng() % (asciiOnly ? 10 : pieces.size())];
    int cap = static_cast<int>(rng() % 14) - 1;
    ASSERT_EQ(Text(s, cap), detail::TextByUnits(s, cap)) << '"' << s << "\" cap " << cap;
    ASSERT_EQ(Name(s, cap), detail::NameByUnits(s, cap)) << '"' << s << "\" cap " << cap;
  }
}

TEST(OkVideoId, AcceptsTheThreeIdForms) {
  const std::string sc = ScEncode("https://soundcloud.com/artist/track");
  const std::string scHost = "https://soundcloud.com/";
  const std::string scHostCode = ScEncode(scHost).substr(3);  // 31 characters
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a-b_c123XYZ", true},
      {"a-b_c123XY", false},
      {"a-b_c123XYZ0", false},
      {"a-b_c123XY.", false},
      {"", false},
      {"sc:", false},
      {sc, true},
      {ScEncode("https://SoundCloud.COM/a/b"), true},
      {ScEncode("https://m.soundcloud.com/a/b"), true},
      {ScEncode("https://w.soundcloud.com/player?url=x"), true},
      {ScEncode("https://soundcloud.com"), true},
      {ScEncode("http://soundcloud.com/a/b"), false},
      {ScEncode("https://evil.example/soundcloud.com"), false},
      {ScEncode("https://soundcloud.com.evil.example/a"), false},
      {ScEncode("https://soundcloud.com@evil.example/a"), false},
      {ScEncode("https://soundcloud.com:8443/a"), false},
      // The code must be the encoded form, and at most 400 characters of it.
      {"sc:https://soundcloud.com/a/b", false},
      {"sc:" + scHostCode + std::string(369, 'a'), true},
      {"sc:" + scHostCode + std::string(370, 'a'), false},
      {FilmAt(0).id, true},
      {"u:abcdefghi", false},
      {"u:", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OkVideoId(c.id), c.ok) << c.id;
}

TEST(OkFileId, BoundsLengthAndCharacters) {
  EXPECT_TRUE(OkFileId("a-b_C9"));
  EXPECT_TRUE(OkFileId(std::string(64, 'f')));
  EXPECT_FALSE(OkFileId(""));
  EXPECT_FALSE(OkFileId(std::string(65, 'f')));
  EXPECT_FALSE(OkFileId("abc.def"));
  EXPECT_FALSE(OkFileId("../x"));
}

TEST(PrivateIp, StrictLooseAndLan) {
  const struct {
    const char* ip;
    bool strict, java, lan;
  } cases[] = {
      {"10.0.0.1", true, true, true},       {"172.16.0.1", true, true, true},
      {"172.31.255.255", true, true, true}, {"192.168.1.20", true, true, true},
      {"169.254.3.4", true, true, false},   {"127.0.0.1", true, true, false},
      {"10.0.0.1.", true, true, true},  // the split drops the empty last piece
      {"010.0.0.1", false, true, false},    {"10.0.0.00", false, true, false},
      {"172.32.0.1", false, false, false},  {"172.15.0.1", false, false, false},
      {"192.169.1.1", false, false, false}, {"8.8.8.8", false, false, false},
      {"1.2.3", false, false, false},       {"10.0.0.1.5", false, false, false},
      {"10..0.1", false, false, false},     {"10.0.0.256", false, false, false},
      {"10.0.0.1000", false, false, false}, {"10.0.0.+1", false, false, false},
      {" 10.0.0.1", false, false, false},   {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrivateIp(c.ip), c.strict) << c.ip;
    EXPECT_EQ(PrivateIpJava(c.ip), c.java) << c.ip;
    EXPECT_EQ(LanIp(c.ip), c.lan) << c.ip;
  }
}

TEST(NumberGuards, ClampMsAndClip) {
  EXPECT_EQ(ClampMs(std::numeric_limits<int64_t>::min()), -20000);
  EXPECT_EQ(ClampMs(20001), 20000);
  EXPECT_EQ(ClampMs(-1234), -1234);
  // Clip cuts without cleaning.
  EXPECT_EQ(Clip(" a\tb ", 10), " a\tb ");
  EXPECT_EQ(Clip("abc", 2), "ab");
  EXPECT_EQ(Clip(kGrin, 1), "?");
}

TEST(NumberGuards, ScaleAndTrimRoundHalvesUp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in, scale, trim;
  } cases[] = {
      {nan, 100, 0},       {200, 140, 200},   {50, 80, 50},        {99.95, 100, 100},
      {-12.34, 80, -12.3}, {12.25, 80, 12.3}, {-12.25, 80, -12.2}, {-0.05, 80, 0},
      {500, 140, 400},     {-inf, 80, -400},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Scale(c.in), c.scale) << c.in;
    EXPECT_DOUBLE_EQ(Trim(c.in), c.trim) << c.in;
  }
  // A half that goes up from below zero lands on +0, as the phones print it.
  EXPECT_FALSE(std::signbit(Trim(-0.05)));
}

}  // namespace guard_test
}  // namespace palimbrosa::wire
