// The text routines against the Java platform itself, on many random texts.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "java_oracle.h"
#include "jrt/text.h"
#include "random_texts.h"

namespace palimbrosa::jrt {
namespace text_java_test {

using detail::AppendUTF8;
using testing::Hex;
using testing::JavaOracle;
using testing::RandomText;

std::vector<std::string> Ask(const std::vector<std::string>& requests) {
  auto answers = JavaOracle::Get().Ask(requests);
  // Not fatal here, since gtest's ASSERT macros work only in functions returning void. Callers
  // therefore assert the size again before they index the answers.
  EXPECT_EQ(answers.size(), requests.size()) << JavaOracle::Get().error();
  return answers;
}

TEST(JavaText, LenUnitsAndTruncate) {
  std::mt19937_64 rng(161);
  std::vector<std::string> texts;
  std::vector<int> cuts;
  std::vector<std::string> requests;
  for (int i = 0; i < 50000; ++i) {
    texts.push_back(RandomText(rng, 12));
    // Cuts run from -2 to 25, while 12 code points make at most 24 units, so negative cuts, cuts
    // inside a surrogate pair and cuts past the end all can come up.
    cuts.push_back(static_cast<int>(rng() % 28) - 2);
    // Each text sends two requests, so its answers stand at 2 * i and 2 * i + 1.
    requests.push_back("units " + Hex(texts.back()));
    requests.push_back("cut " + Hex(texts.back()) + " " + std::to_string(cuts.back()));
  }
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& s = texts[i];
    EXPECT_EQ(std::to_string(Len(s)) + " " + Hex(Units(s)), answers[2 * i]) << "text " << Hex(s);
    EXPECT_EQ(Hex(Truncate(s, cuts[i])), answers[2 * i + 1])
        << "text " << Hex(s) << " cut " << cuts[i];
  }
}

TEST(JavaText, FromUnits) {
  std::mt19937_64 rng(162);
  // Mostly surrogates and their neighbours, so that whole pairs, lone halves and reversed pairs
  // come up often in runs of at most seven units.
  static constexpr char16_t kUnits[] = {u'a',   0xE9,   0x3A3,  0xD800, 0xDBFF, 0xDC00,
                                        0xDFFF, 0xD83D, 0xDE00, 0xFFFF, 0xE000, 0};
  std::vector<std::u16string> inputs;
  std::vector<std::string> requests;
  for (int i = 0; i < 50000; ++i) {
    std::u16string units;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
      units += (rng() % 4 == 0) ? static_cast<char16_t>(rng()) : kUnits[rng() % std::size(kUnits)];
    }
    inputs.push_back(units);
    requests.push_back("fromunits " + Hex(units));
  }
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Hex(FromUnits(inputs[i])), answers[i]) << "units " << Hex(inputs[i]);
  }
}

TEST(JavaText, TrimCompareSplit) {
  std::mt19937_64 rng(163);
  auto padded = [&](std::string s) {
    // A mix of characters up to the blank, which Trim removes, and others such as U+00A0, U+3000
    // and U+007F, which it must leave in place.
    static constexpr const char* kPads[] = {" ",      "\t",     "\n",     "\x01",   "\x1f",
                                            "\u00a0", "\u3000", "\u2028", "\u0085", "\x7f"};
    // Up to two pads go in front and up to two behind. A kept pad can shield a removable one
    // further in, which must then stay.
    for (int n = static_cast<int>(rng() % 3); n > 0; --n)
      s = kPads[rng() % 10] + s;
    for (int n = static_cast<int>(rng() % 3); n > 0; --n)
      s += kPads[rng() % 10];
    return s;
  };
  std::vector<std::string> trims;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::pair<std::string, char>> splits;
  std::vector<std::string> requests;
  for (int i = 0; i < 30000; ++i) {
    trims.push_back(padded(RandomText(rng, 4)));
    requests.push_back("trim " + Hex(trims.back()));
  }
  for (int i = 0; i < 40000; ++i) {
    // Texts that share a prefix, so the order is decided deep inside them or by length.
    std::string common = RandomText(rng, 4);
    std::string a = common + RandomText(rng, 2);
    // One pair in eight is equal on purpose, so that a result of 0 is tested too.
    std::string b = (rng() % 8 == 0) ? a : common + RandomText(rng, 2);
    pairs.emplace_back(a, b);
    requests.push_back("compare " + Hex(a) + " " + Hex(b));
  }
  // Several of these have a meaning in regular expressions, and they must still split as literal
  // characters.
  static constexpr char kSeps[] = {'.', ',', '|', ' ', '-', ':', '*', '\\', '$'};
  for (int i = 0; i < 30000; ++i) {
    char sep = kSeps[rng() % std::size(kSeps)];
    std::string s;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
      // Half the picks are the separator itself, which makes empty parts and trailing runs of
      // separators common.
      switch (rng() % 4) {
        case 0:
        case 1:
          s += sep;
          break;
        case 2:
          s += "ab"[rng() % 2];
          break;
        default:
          AppendUTF8(s, testing::RandomCodePoint(rng));
      }
    }
    splits.emplace_back(s, sep);
    // The separator goes out as its character code, '.' as 46, because a blank written as itself
    // would be lost among the blanks between the request's fields.
    requests.push_back("split " + Hex(s) + " " + std::to_string(sep));
  }
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  // One index runs through all the answers, so these three loops must keep the order in which the
  // requests were added: trims, compares, splits.
  size_t k = 0;
  for (const std::string& s : trims)
    EXPECT_EQ(Hex(Trim(s)), answers[k++]) << "text " << Hex(s);
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(std::to_string(Compare(a, b)), answers[k++]) << Hex(a) << " vs " << Hex(b);
  }
  for (const auto& [s, sep] : splits) {
    std::vector<std::string> parts = Split(s, sep);
    // The count comes first to tell no parts at all, as for ".", from a single empty part, as for
    // "".
    std::string ours = std::to_string(parts.size());
    for (const std::string& p : parts)
      ours += " " + Hex(p);
    EXPECT_EQ(ours, answers[k++]) << "text " << Hex(s) << " at " << sep;
  }
}

// Texts where a capital sigma meets the characters that decide whether it ends a word:
// letters of both cases, digits, joiners, blanks, marks, format characters, kana.
std::string SigmaText(std::mt19937_64& rng) {
  static constexpr char32_t kAround[] = {
      0x3A3,   0x3A3,   0x391,   0x3B1,   'A',    'b',    '1',    0x661,   0x2163,  '.',
      '\'',    '"',     '-',     '_',     ',',    ' ',    '\t',   '\n',    '\r',    0x301,
      0x345,   0x20DD,  0x200B,  0xAD,    0x2027, 0x964,  '$',    '%',     '#',     0x30A2,
      0x3042,  0x4E00,  0x2B0,   0x24B6,  0x24D0, 0x1D2C, 0x37A,  0x1F600, 0x1D400, 0xA0,
      0x903,   0x5D0,   0x2019,  0x66B,   0x3099, 0x30FC, 0x3005, 0x2028,  0x10400, 0x1F1E6,
      0x1D7CE, 0x20000, 0x10900, 0x11000, 0x1D165};
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) {
    // One character in five comes from the wider mix. The capital sigma 0x3A3 stands twice in the
    // table to double its chance among the rest.
    AppendUTF8(
        s, (rng() % 5 == 0) ? testing::RandomCodePoint(rng) : kAround[rng() % std::size(kAround)]);
  }
  return s;
}

TEST(JavaText, ToLower) {
  std::mt19937_64 rng(164);
  std::vector<std::string> texts;
  std::vector<std::string> requests;
  for (int i = 0; i < 60000; ++i) {
    texts.push_back(i % 2 ? SigmaText(rng) : RandomText(rng, 10));
    requests.push_back("lower " + Hex(texts.back()));
  }
  // Goes last so that the answers before it keep the index of their text, and the mapping is found
  // with answers.back().
  requests.push_back("lowermap");
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  int unknown = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Characters newer than the Java platform's Unicode tables have no case there yet.
    if (answers[i].rfind("unknown ", 0) == 0) {
      ++unknown;
      continue;
    }
    EXPECT_EQ("known " + Hex(ToLower(texts[i])), answers[i]) << "text " << Hex(texts[i]);
  }
  // Skipped texts must stay below a tenth, 6000 of 60000, or the test could pass while comparing
  // little.
  EXPECT_LT(unknown, static_cast<int>(texts.size() / 10));

  // Every code point's own mapping, both ways: what Java maps, and what we map that Java
  // does not (allowed only for characters Java does not know).
  std::map<char32_t, char32_t> java;
  std::istringstream pairs(answers.back());
  for (std::string pair; pairs >> pair;) {
    size_t colon = pair.find(':');
    // Each pair is two hexadecimal code points, so "41:61" maps U+0041 to U+0061.
    java[std::stoul(pair.substr(0, colon), nullptr, 16)] =
        std::stoul(pair.substr(colon + 1), nullptr, 16);
  }
  // Guards against an empty or cut answer, which would make almost every cased letter look like a
  // difference.
  ASSERT_GT(java.size(), 1000u);
  // All code points in one text (but the two mapped with context), then read back one by one:
  // the simple mapping never changes the number of code points.
  std::vector<char32_t> all;
  std::string text;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 form. U+0130 becomes two code points, which would shift every later
    // one out of step, and U+03A3 depends on its neighbours.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x130 || cp == 0x3A3) continue;
    all.push_back(cp);
    AppendUTF8(text, cp);
  }
  std::u16string lowered = Units(ToLower(text));
  std::vector<char32_t> differing;
  size_t at = 0;
  size_t seen = 0;
  for (char32_t cp : all) {
    // If the output runs out early, seen falls short of all.size() and the assertion after the
    // loop reports it.
    if (at == lowered.size()) break;
    ++seen;
    char32_t got = lowered[at++];
    // Joins a surrogate pair: D801 DC28 gives 0x10000 + (1 << 10) + 0x28, which is U+10428.
    if (got >= 0xD800 && got <= 0xDBFF)
      got = 0x10000 + ((got - 0xD800) << 10) + (lowered[at++] - 0xDC00);
    auto it = java.find(cp);
    // A code point absent from Java's list is expected to map to itself.
    if (got != (it == java.end() ? cp : it->second)) differing.push_back(cp);
  }
  // Had the counts differed, inputs and outputs would no longer line up and the list of
  // differences would mean nothing, so the test ends here.
  ASSERT_EQ(seen, all.size());
  EXPECT_EQ(at, lowered.size());
  std::vector<std::string> checks;
  for (char32_t cp : differing) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(cp));
    checks.push_back(std::string("defined ") + buf);
  }
  // Java is asked only about the differing code points, and its answers come back in the same
  // order.
  auto known = Ask(checks);
  ASSERT_EQ(known.size(), checks.size());
  for (size_t i = 0; i < differing.size(); ++i) {
    EXPECT_EQ(known[i], "unknown") << "U+" << std::hex << static_cast<unsigned>(differing[i])
                                   << " lower-cases differently from Java";
  }
}

TEST(JavaText, Digit) {
  // Java accepts radixes 2 to 36. The others stand for out-of-range input, where no character is a
  // digit.
  static constexpr int kRadixes[] = {-1, 0, 1, 2, 8, 10, 16, 36, 37};
  std::vector<std::string> requests;
  for (int radix : kRadixes)
    requests.push_back("digits " + std::to_string(radix));
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  std::vector<std::string> mismatches;
  for (size_t r = 0; r < std::size(kRadixes); ++r) {
    std::map<char16_t, int> java;
    std::istringstream pairs(answers[r]);
    for (std::string pair; pairs >> pair;) {
      size_t colon = pair.find(':');
      java[static_cast<char16_t>(std::stoul(pair.substr(0, colon), nullptr, 16))] =
          std::stoi(pair.substr(colon + 1));
    }
    // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and loop without end.
    for (char32_t ch = 0; ch <= 0xFFFF; ++ch) {
      auto it = java.find(static_cast<char16_t>(ch));
      int expected = it == java.end() ? -1 : it->second;
      int ours = Digit(static_cast<char16_t>(ch), kRadixes[r]);
      if (ours != expected) {
        char buf[64];
        // The four hexadecimal digits after "U+" are read back from this message below, so its
        // start must keep this form.
        std::snprintf(buf, sizeof buf, "U+%04X radix %d: ours %d, Java %d",
                      static_cast<unsigned>(ch), kRadixes[r], ours, expected);
        mismatches.push_back(buf);
      }
    }
  }
  // A mismatch is allowed only on a character Java does not know yet.
  std::vector<std::string> checks;
  for (const std::string& m : mismatches)
    checks.push_back("defined " + m.substr(2, 4));
  auto known = Ask(checks);
  ASSERT_EQ(known.size(), checks.size());
  for (size_t i = 0; i < mismatches.size(); ++i) {
    EXPECT_EQ(known[i], "unknown") << mismatches[i];
  }
}

// Byte runs that break UTF-8 in every way the decoder distinguishes: good sequences, cut
// sequences, stray continuations, overlong forms, surrogates, values past U+10FFFF.
std::string RandomBytes(std::mt19937_64& rng) {
  std::string s;
  for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
    switch (rng() % 6) {
      case 0:
        s += static_cast<char>(rng() % 0x80);
        break;
      case 1:
        s += static_cast<char>(0x80 + rng() % 0x80);
        break;
      case 2: {
        std::string good;
        AppendUTF8(good, testing::RandomCodePoint(rng));
        s += good;
        break;
      }
      case 3: {
        std::string good;
        AppendUTF8(good, testing::RandomCodePoint(rng));
        // Keeps between one byte and the whole sequence, so the lead byte is there and the cut may
        // fall anywhere after it.
        s += good.substr(0, 1 + rng() % good.size());
        break;
      }
      case 4: {
        // C0 and C1 could only begin overlong forms, and F5 and above begin nothing valid. E0, ED,
        // F0 and F4 limit which second byte may follow.
        static constexpr unsigned char kLeads[] = {0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                                   0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
        s += static_cast<char>(kLeads[rng() % std::size(kLeads)]);
        // Values at the edges of those limits: after F4 the second byte may reach 8F but not 90,
        // after ED 9F but not A0. The last two, 41 and C3, are not continuation bytes and break a
        // sequence off.
        static constexpr unsigned char kNext[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0x41, 0xC3};
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
          s += static_cast<char>(kNext[rng() % std::size(kNext)]);
        }
        break;
      }
      default:
        s += static_cast<char>(rng());
    }
  }
  return s;
}

TEST(JavaText, DecodeUTF8) {
  std::mt19937_64 rng(165);
  std::vector<std::string> inputs;
  std::vector<std::string> requests;
  for (int i = 0; i < 100000; ++i) {
    inputs.push_back(RandomBytes(rng));
    requests.push_back("decode " + Hex(inputs.back()));
  }
  auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Compared as UTF-16 units, the form Java strings have. The number of U+FFFD counts as well as
    // their place: a bad sequence may give one for the whole or one for each byte.
    EXPECT_EQ(Hex(Units(DecodeUTF8(inputs[i]))), answers[i]) << "bytes " << Hex(inputs[i]);
  }
}

}  // namespace text_java_test
}  // namespace palimbrosa::jrt
