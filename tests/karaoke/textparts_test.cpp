// The phone-exact text helpers: the cases worked out by hand, lower-casing held to the
// word-break algorithm the phones run (written out here on its own, from its table and its
// leftmost-longest pattern), and the plain path that must not allocate.
#include "karaoke/textparts.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../counting_new.h"
#include "jrt/utf8.h"
#include "karaoke/titlematch.h"

namespace palimbrosa::karaoke::detail {
namespace textparts_test {

TEST(LowerUS, SigmaDottedIAndPlainText) {
  const std::pair<const char*, const char*> cases[] = {
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ ends in ς
      {"\u03a3", "\u03c3"},                                      // a lone Σ
      {"\u03a3\u0391", "\u03c3\u03b1"},                          // ΣΑ begins with σ
      {"\u039f\u03a3 \u039f\u03a3.", "\u03bf\u03c2 \u03bf\u03c2."},
      {"\u039f\u03a3\u0391", "\u03bf\u03c3\u03b1"},
      {"\u0130", "i\u0307"},
      {"abc", "abc"},
      {"ABC Def", "abc def"},
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},  // a bad byte reads as U+FFFD
      // Above U+FFFF the rules read some unassigned code points as letters, and the last format
      // character of a run as a word of its own; the cased mark U+0345 carries the look-back.
      {"\u00a0\U0003134B&\U0002FA1E\u0345\u03a3,", "\u00a0\U0003134B&\U0002FA1E\u0345\u03c2,"},
      {"\U0002FA1E\u0345\u03a3", "\U0002FA1E\u0345\u03c2"},
      {"A\U000110BD\u0345\u03a3,", "a\U000110BD\u0345\u03c3,"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(lowerUS(in), want) << in;
}

TEST(LowerUS, PlainLowerCaseASCIIPassesWithoutAllocating) {
  std::string title(100, 'a');
  title[50] = ' ';
  const char* bytes = title.data();
  const long before = palimbrosa::testing::AllocationCount();
  std::string got = lowerUS(std::move(title));
  EXPECT_EQ(palimbrosa::testing::AllocationCount(), before);
  EXPECT_EQ(got.data(), bytes);
  std::string upper(100, 'A');
  const long before2 = palimbrosa::testing::AllocationCount();
  got = lowerUS(std::move(upper));
  EXPECT_EQ(palimbrosa::testing::AllocationCount(), before2);
  EXPECT_EQ(got, std::string(100, 'a'));
}

TEST(Boundary, AsciiWordsAndMarks) {
  struct Case {
    const char* text;
    size_t at;
    bool want;
  };
  const Case cases[] = {
      {"ab", 0, true},
      {"ab", 1, false},
      {"ab", 2, true},
      {"a b", 1, true},
      {"\u00e9", 0, false},  // "é" is no word character
      {"e\u0301", 1, false},
      {"e\u0301", 3, true},  // a mark on a letter joins its word
      {" \u0301", 1, false},
      {"\u00e9\u0301x", 2, true},  // a mark on é (a letter) is a word character, é is not
      {"_", 0, true},
      {"", 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(boundary(c.text, c.at), c.want) << c.text << " @" << c.at;
}

TEST(TextParts, WholeWordsLettersAndReplacement) {
  // "officiel" fails its end boundary inside "officielle", which is then removed whole.
  EXPECT_EQ(removeWords("Officielle", {"officiel", "officielle"}), " ");
  EXPECT_EQ(removeWords("\u00c4 x", {"\u00e4"}), "\u00c4 x");
  EXPECT_FALSE(letterOrDigitUnit(0x1D400));
  EXPECT_TRUE(letterOrDigit(0x1D400));
  EXPECT_EQ(asciiCI("ft."), "[fF][tT]\\.");

  // Only matches whose start is a word boundary are replaced; the search steps on after one.
  const RE2 o("o");
  EXPECT_EQ(replaceKeep(o, "foo o oo", "0", boundary), "foo 0 0o");
  // A final line end is kept, and never split between its carriage return and line feed.
  const RE2 tail("a*((?:\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}])?)\\z");
  EXPECT_EQ(replaceKeep(tail, "b\r\n", "X"), "bX\r\nX");
  EXPECT_EQ(replaceKeep(tail, "baa", "X"), "bXX");
  // A refused match at the very end ends the search.
  EXPECT_EQ(replaceKeep(tail, "b", "X", [](std::string_view, size_t) { return false; }), "b");
}

// The phones' lower-casing written out plainly: each code point's break category, the break
// rules matched leftmost-longest over the categories, tokens, boundaries and the final-sigma
// look-around.
namespace reference {

using U = utf8proc_category_t;

U category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isLetterCat(U c) {
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

// 0 for an ignored code point.
char breakCategory(char32_t cp) {
  const U c = category(cp);
  if (cp == 0x3099 || cp == 0x309A) return 'c';
  if (cp == 0x309B || cp == 0x309C || cp == 0x30FB || cp == 0x30FC) return 'C';
  if (cp == 0x3005 || (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0xF900 && cp <= 0xFA2D)) return 'K';
  if ((cp >= 0x30A1 && cp <= 0x30FA) || cp == 0x30FD || cp == 0x30FE) return 'T';
  if ((cp >= 0x3041 && cp <= 0x3094) || cp == 0x309D || cp == 0x309E) return 'H';
  if (cp == 0x0964 || cp == 0x0965) return 'd';
  if (cp == '"' || cp == '\'') return 'Q';
  if (cp == '.') return 'P';
  if (cp == ',' || cp == 0x066B) return 'M';
  if (cp == '%' || cp == '&' || cp == 0x00A2 || cp == 0x066A || cp == 0x2030 || cp == 0x2031)
    return 'O';
  if (cp == '#') return 'R';
  if (cp == '\t') return 't';
  if (cp == '\r') return 'r';
  if (cp == '\n' || cp == '\f' || cp == 0x2028 || cp == 0x2029) return 'l';
  if (cp == 0x2027) return 'W';
  if (cp == 0x00AD) return 'w';
  if (cp > 0xFFFF && c == UTF8PROC_CATEGORY_CF && category(cp + 1) != UTF8PROC_CATEGORY_CF)
    return 'Z';
  static constexpr char32_t kLetterRanges[][2] = {
      {0x18CD6, 0x18CFF}, {0x2A6E0, 0x2A6FF}, {0x2B73A, 0x2B73F}, {0x2B81E, 0x2B81F},
      {0x2CEA2, 0x2CEAF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F}};
  for (const auto& r : kLetterRanges)
    if (cp >= r[0] && cp <= r[1]) return 'L';
  if (c == UTF8PROC_CATEGORY_CF) return 0;
  if (c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME) return 'E';
  if (isLetterCat(c) || c == UTF8PROC_CATEGORY_MC) return 'L';
  if (c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO)
    return 'D';
  if (c == UTF8PROC_CATEGORY_PD || c == UTF8PROC_CATEGORY_PC) return 'W';
  if (c == UTF8PROC_CATEGORY_SC) return 'R';
  if (c == UTF8PROC_CATEGORY_ZS) return 'S';
  if (c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP)
    return 'Z';
  return 'X';
}

const RE2& breakRules() {
  static const RE2* const re = [] {
    RE2::Options o;
    o.set_longest_match(true);
    return new RE2(
        "^(?:(?:(?:L[Ec]*)+(?:[WwQP](?:L[Ec]*)+)*d?)?(?:(?:D[Ec]*)+(?:[QPM](?:D[Ec]*)+)*(?:L[Ec]*)+"
        "(?:[WwQP](?:L[Ec]*)+)*d?)*(?:(?:D[Ec]*)+(?:[QPM](?:D[Ec]*)+)*O?)?|[RP](?:(?:D[Ec]*)+"
        "(?:[QPM](?:D[Ec]*)+)*(?:L[Ec]*)+(?:[WwQP](?:L[Ec]*)+)*d?)*(?:(?:D[Ec]*)+(?:[QPM](?:D[Ec]*)"
        "+)"
        "*O?)?|(?:[St][Ec]*)*r?l?|[TCc]*|[HCc]*|K*|[LDCKTHWQPMROSdX][Ec]+|.)",
        o);
  }();
  return *re;
}

size_t tokenEnd(const std::vector<char>& cats, size_t start) {
  std::string letters;
  std::vector<size_t> at;
  for (size_t i = start; i < cats.size(); i++) {
    if (cats[i] == 0) continue;
    letters += cats[i];
    at.push_back(i);
  }
  re2::StringPiece m;
  if (!breakRules().Match(letters, 0, letters.size(), RE2::ANCHOR_START, &m, 1) || m.empty())
    return start + 1;
  size_t end = at[m.size() - 1] + 1;
  while (end < cats.size() && cats[end] == 0)
    end++;
  return end;
}

std::vector<bool> wordBounds(const std::vector<char32_t>& cps) {
  std::vector<char> cats;
  for (char32_t cp : cps)
    cats.push_back(breakCategory(cp));
  std::vector<bool> flags(cps.size() + 1, false);
  for (size_t at = 0; at < cps.size(); at = tokenEnd(cats, at))
    flags[at] = true;
  flags[0] = flags[cps.size()] = true;
  return flags;
}

bool isCased(char32_t cp) {
  const U c = category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
         (cp >= 0x02B0 && cp <= 0x02B8) || (cp >= 0x02C0 && cp <= 0x02C1) ||
         (cp >= 0x02E0 && cp <= 0x02E4) || cp == 0x0345 || cp == 0x037A ||
         (cp >= 0x1D2C && cp <= 0x1D61) || (cp >= 0x2160 && cp <= 0x217F) ||
         (cp >= 0x24B6 && cp <= 0x24E9);
}

bool finalCased(const std::vector<char32_t>& cps, size_t i, const std::vector<bool>& bounds) {
  for (size_t j = i;; j--) {
    if (j >= 2 && cps[j - 1] > 0xFFFF) return false;
    if (bounds[j]) return false;
    if (isCased(cps[j - 1])) break;
  }
  for (size_t k = i + 1;; k++) {
    if (k >= cps.size()) return true;
    if (k >= 2 && cps[k - 1] > 0xFFFF) return true;
    if (bounds[k]) return true;
    if (isCased(cps[k])) return false;
  }
}

std::string lower(std::string_view text) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < text.size();) {
    jrt::detail::Rune r = jrt::detail::DecodeRune(text, i);
    cps.push_back(r.cp);
    i += static_cast<size_t>(r.size);
  }
  std::vector<bool> bounds;
  std::string out;
  for (size_t i = 0; i < cps.size(); i++) {
    if (cps[i] == 0x130) {
      out += "i\u0307";
    } else if (cps[i] == 0x3A3) {
      if (bounds.empty()) bounds = wordBounds(cps);
      jrt::detail::AppendUTF8(out, finalCased(cps, i, bounds) ? 0x3C2 : 0x3C3);
    } else {
      jrt::detail::AppendUTF8(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cps[i]))));
    }
  }
  return out;
}

}  // namespace reference

// Greek-heavy texts with the characters that decide a sigma's word: cased and uncased letters,
// marks (one of them cased), joiners, digits and their signs, blanks and line ends, kana and
// kanji, format characters of both planes and the letters above U+FFFF the rules name.
std::string greekText(std::mt19937_64& rng) {
  static constexpr char32_t kPool[] = {
      0x3A3,   0x3A3,   0x3A3,   0x391,   0x39F,   0x3B1,   0x3BF,   0x386,   0x3AC,   'A',
      'b',     '1',     0x661,   0x2163,  0x2175,  '.',     '\'',    '"',     '-',     '_',
      ',',     0x66B,   ' ',     '\t',    '\n',    '\r',    0x2028,  0xA0,    0x301,   0x345,
      0x20DD,  0x903,   0x200B,  0x200D,  0xAD,    0x2027,  0x964,   '$',     '%',     '#',
      '&',     0xA2,    0x30A2,  0x30FC,  0x3042,  0x3099,  0x309B,  0x4E00,  0x3005,  0x2B0,
      0x24B6,  0x1D2C,  0x37A,   0x5D0,   0x2019,  0x110BD, 0x1D173, 0x1D17A, 0xE0001, 0xE0020,
      0xE007F, 0x13430, 0x1BCA3, 0x18CD6, 0x2A6E0, 0x2B73A, 0x2B81E, 0x2CEA2, 0x2FA1E, 0x3134B,
      0x1D400, 0x10400, 0x1F600, 0x20000, 0x130,   '(',     0x66A,   0x2030,  0xFFFD,  0x3000};
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 10); n > 0; --n)
    jrt::detail::AppendUTF8(s, kPool[rng() % std::size(kPool)]);
  return s;
}

TEST(LowerUS, FollowsThePhonesWordBreakRules) {
  std::mt19937_64 rng(8113);
  int sigmas = 0;
  for (int i = 0; i < 20000; i++) {
    const std::string text = greekText(rng);
    sigmas += text.find("\u03a3") != std::string::npos;
    ASSERT_EQ(lowerUS(text), reference::lower(text)) << "text " << ::testing::PrintToString(text);
  }
  EXPECT_GT(sigmas, 3000);
}

}  // namespace textparts_test
}  // namespace palimbrosa::karaoke::detail
