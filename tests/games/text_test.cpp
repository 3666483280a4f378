/*
 * Checks the helpers that turn text from peers into text fit to show: cleaning and cutting a
 * string, building UTF-8 from UTF-16 units, reading the name and id lists of a view, and telling a
 * bot's id. Tables of cases fix the exact results, and a fuzz run with a fixed seed then checks
 * what must hold for any input: valid UTF-8, no dropped unit left over, and no more units than
 * asked for.
 */
#include "games/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../mutate.h"
#include "jrt/text.h"
#include "jrt/utf8.h"
#include "wire/codec.h"

namespace palimbrosa::games {
namespace text_test {

const std::string kFFFD = "\xef\xbf\xbd";

TEST(Clean, DropsControlsAndDirectionMarksAndCutsInUnits) {
  const std::string letters30(30, 'q');
  struct Case {
    const char* what;
    std::string text;
    int n;
    std::string want;
  };
  // The limit n counts UTF-16 units that are kept. The emoji takes two, so "ab" and the emoji fit
  // in 4; a cut at 3 would leave half a pair, which is removed, and the result is shorter than n.
  // The case with all the controls gives its length because a zero byte would end the string
  // early.
  const Case cases[] = {
      {"a right-to-left override, two letters, a tab, a letter", "\u202Eab\tc", 16, "abc"},
      {"dropped units do not count toward n", "\u202Eab\tc", 3, "abc"},
      {"30 letters to 24", letters30, 24, std::string(24, 'q')},
      {"a high surrogate left at the cut goes", "ab\U0001F600", 3, "ab"},
      {"a whole pair within n stays", "ab\U0001F600", 4, "ab\U0001F600"},
      {"blanks at both ends stay", " a ", 24, " a "},
      {"a bad byte is one U+FFFD of one unit",
       "a\xff"
       "bc",
       3, "a" + kFFFD + "b"},
      {"each byte of a cut sequence is one U+FFFD", "\xe2\x82", 24, kFFFD + kFFFD},
      {"every control below U+0020 goes",
       std::string("a\x00\x01\x09\x0a\x0d\x1b\x1f"
                   "b",
                   10),
       24, "ab"},
      {"U+007F goes, U+0080 stays", "a\x7f\u0080", 24, "a\u0080"},
      {"U+007F goes from ASCII text",
       "a\x7f"
       "b~",
       24, "ab~"},
      {"embeddings and overrides go", "a\u202A\u202B\u202C\u202D\u202Eb", 24, "ab"},
      {"isolates go", "a\u2066\u2067\u2068\u2069b", 24, "ab"},
      {"marks next to the dropped ranges stay", "\u200E\u2029\u202F\u2065\u206A", 24,
       "\u200E\u2029\u202F\u2065\u206A"},
      {"n 0", "abc", 0, ""},
      {"empty", "", 16, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clean(c.text, c.n), c.want) << c.what;
}

TEST(FromUnits, PairsBecomeCharactersAndLoneSurrogatesReplacementCharacters) {
  struct Case {
    const char* what;
    std::u16string units;
    std::string want;
  };
  // A high surrogate pairs with the low one directly after it. In two highs and a low, the first
  // high is therefore alone and is replaced, while the second forms the character.
  const Case cases[] = {
      {"a lone low surrogate between letters", {u'a', 0xDE00, u'b'}, "a" + kFFFD + "b"},
      {"a lone high surrogate at the end", {u'a', 0xD83D}, "a" + kFFFD},
      {"a pair", {0xD83D, 0xDE00}, "\U0001F600"},
      {"a high surrogate before a letter", {0xD83D, u'a'}, kFFFD + "a"},
      {"two highs then a low", {0xD83D, 0xD83D, 0xDE00}, kFFFD + "\U0001F600"},
      {"a low then a high", {0xDE00, 0xD83D}, kFFFD + kFFFD},
      {"plain units", {u'A', 0xE9, 0x20AC}, "A\u00e9\u20ac"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fromUnits(c.units), c.want) << c.what;
}

// The lists of a view as a peer sends them.
wire::Object ViewOf(const char* json) {
  // A text that does not decode fails the test but still gives an empty object, so the caller
  // never reads a missing value.
  auto decoded = wire::Decode(json);
  EXPECT_TRUE(decoded.ok()) << json;
  return decoded.ok() ? *decoded : wire::Object{};
}

TEST(ViewLists, NamesAndIdsAreReadForgivinglyAndCleaned) {
  const wire::Object view =
      ViewOf(R"({"p":["a","b","c","d","e","f","g","h"],)"
             R"("pn":["Ann",null,"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqq","\u202eEve",7],)"
             R"("q":[12,null,true,"~hopper"]})");
  const wire::List* none = nullptr;

  // The caller says how many names it needs and gets exactly that many: a missing list, a null
  // entry and a place past the list's end each become "?", and the number 7 becomes "7".
  EXPECT_EQ(viewNames(none, 3), (std::vector<std::string>{"?", "?", "?"}));
  EXPECT_EQ(viewNames(wire::OptArray(&view, "pn"), 6),
            (std::vector<std::string>{"Ann", "?", std::string(24, 'q'), "Eve", "7", "?"}));
  EXPECT_EQ(viewNames(wire::OptArray(&view, "pn"), 0), std::vector<std::string>{});

  // Ids take no count from the caller; the list is cut to six, so the last two of these eight are
  // left out.
  EXPECT_EQ(viewIDs(wire::OptArray(&view, "p")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // A null id becomes an empty string instead of being skipped, so the ids after it keep their
  // places.
  EXPECT_EQ(viewIDs(wire::OptArray(&view, "q")),
            (std::vector<std::string>{"12", "", "true", "~hopper"}));
  EXPECT_EQ(viewIDs(none), std::vector<std::string>{});
}

TEST(ViewLists, IdsAreCutToSixtyFourUnits) {
  const std::string longId(70, 'x');
  const wire::List ids{longId};
  EXPECT_EQ(viewIDs(&ids), std::vector<std::string>{std::string(64, 'x')});
}

TEST(BotIds, TwoCharactersOrMoreBeginningWithATilde) {
  struct Case {
    const char* id;
    bool bot;
  };
  const Case cases[] = {
      {"~hopper", true},
      {"~x", true},
      {"~\u00e9", true},
      {"~", false},
      {"", false},
      {"x~", false},
      {"pc-0123456789abcdef", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsBotId(c.id), c.bot) << c.id;
}

// Every byte of s belongs to a well-formed UTF-8 character (no surrogate, nothing overlong).
bool ValidUTF8(const std::string& s) {
  // Each step goes forward by the size of the character just decoded, so the loop ends exactly at
  // the string's end or at the first bad sequence.
  for (size_t i = 0; i < s.size();) {
    const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
    if (r.bad()) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

// The ranges are written out again here, so that clean is checked against a separate statement of
// the rule.
bool DroppedUnit(char16_t u) {
  return u < 0x20 || u == 0x7F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

TEST(TextFuzz, CleanAndFromUnitsAlwaysGiveValidUTF8) {
  static constexpr const char* kPieces[] = {
      "\u202E",   "\u2066",       "\u200E",       "\t",     "\x7f",     "\U0001F600",
      "\xf0\x9f", "\xed\xa0\x80", "\xed\xb8\x80", "\xff",   "\xc0\xaf", "\x00",
      "~",        "\"",           "\\",           "\u00e9",
  };
  static constexpr const char* kSeeds[] = {
      "Hopper",  "~nibbles", "pc-0123456789abcdef", "Anna \U0001F600 K", "\u202Eevil\u202C",
      "a\tb\nc", "",
  };
  // The fixed seed makes every run try the same texts, so a failure can be repeated.
  std::mt19937 rng(108);
  for (int i = 0; i < 20000; ++i) {
    const std::string text =
        palimbrosa::testing::Mutate(kSeeds[rng() % std::size(kSeeds)], rng, kPieces);
    const int n = static_cast<int>(rng() % 70);
    const std::string cleaned = clean(text, n);
    ASSERT_TRUE(ValidUTF8(cleaned)) << jrt::Units(text).size() << " units, n " << n;
    ASSERT_LE(jrt::Len(cleaned), n);
    for (const char16_t u : jrt::Units(cleaned))
      ASSERT_FALSE(DroppedUnit(u)) << "unit " << static_cast<int>(u);

    std::u16string units(rng() % 12, u'\0');
    // About one unit in three is any 16-bit value; the others are D800 to DFFF, high and low
    // surrogates in any order.
    for (char16_t& u : units) {
      // Mostly surrogates, where the faults would be.
      u = static_cast<char16_t>(rng() % 3 == 0 ? rng() : 0xD800 + rng() % 0x800);
    }
    ASSERT_TRUE(ValidUTF8(fromUnits(units)));
  }
}

}  // namespace text_test
}  // namespace palimbrosa::games
