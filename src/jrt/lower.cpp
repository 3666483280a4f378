// ToLower: the simple lower-case mapping with the phones' two exceptions, U+0130 and a capital
// sigma that ends a word. "Ends a word" is decided by the phones' word-break rules, which are
// not the Unicode standard's, so those rules are modelled here.
#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "jrt/text.h"
#include "jrt/utf8.h"

namespace palimbrosa::jrt {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kCapitalIDot = 0x0130;

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<int32_t>(cp));
}

// Cased: a capital, small or title letter, or one of the few others that carry case.
bool isCased(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  return (cp >= 0x02B0 && cp <= 0x02B8) || cp == 0x02C0 || cp == 0x02C1 ||
         (cp >= 0x02E0 && cp <= 0x02E4) || cp == 0x0345 || cp == 0x037A ||
         (cp >= 0x1D2C && cp <= 0x1D61) || (cp >= 0x2160 && cp <= 0x217F) ||
         (cp >= 0x24B6 && cp <= 0x24E9);
}

// The classes of the word-break rules. A character may belong to several.
struct WordClass {
  bool ignore;     // format characters: invisible to the rules
  bool enclosing;  // marks that stay with the character before them
  bool letter;
  bool digit;
  bool midWord;  // joins two runs of letters
  bool midNum;   // joins two runs of digits
  bool preNum;   // may open a number
  bool postNum;  // may close a number
  bool danda;
  bool space;
  bool lineEnd;
  bool katakana;
  bool hiragana;
  bool kanji;
  bool kanaMark;
  bool base;  // may carry enclosing marks
};

// Code points above U+FFFF that the rules read as letters, though Unicode 15 leaves them
// unassigned.
bool rulesLetter(char32_t cp) {
  static constexpr char32_t kRanges[][2] = {
      {0x18CD6, 0x18CFF}, {0x2A6E0, 0x2A6FF}, {0x2B73A, 0x2B73F}, {0x2B81E, 0x2B81F},
      {0x2CEA2, 0x2CEAF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F}};
  for (const auto& r : kRanges)
    if (cp >= r[0] && cp <= r[1]) return true;
  return false;
}

WordClass classify(char32_t cp) {
  WordClass c{};
  utf8proc_category_t cat = category(cp);
  if (cp > 0xFFFF) {
    // The rules see these by their surrogate halves: the last format character of a run is a
    // segment of its own, carrying no marks, and the ranges above are letters.
    if (cat == UTF8PROC_CATEGORY_CF && category(cp + 1) != UTF8PROC_CATEGORY_CF) return c;
    if (rulesLetter(cp)) {
      c.letter = true;
      c.base = true;
      return c;
    }
  }
  // The soft hyphen is a format character now, but the rules name it as a joiner, and a
  // joiner it stays.
  c.ignore = cat == UTF8PROC_CATEGORY_CF && cp != 0x00AD;
  c.enclosing = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME;
  c.kanji = cp == 0x3005 || (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0xF900 && cp <= 0xFA2D);
  c.katakana = (cp >= 0x30A1 && cp <= 0x30FA) || cp == 0x30FD || cp == 0x30FE;
  c.hiragana = (cp >= 0x3041 && cp <= 0x3094) || cp == 0x309D || cp == 0x309E;
  c.kanaMark = (cp >= 0x3099 && cp <= 0x309C) || cp == 0x30FB || cp == 0x30FC;
  bool letterCat =
      (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || cat == UTF8PROC_CATEGORY_MC;
  c.letter = letterCat && !c.kanji && !c.katakana && !c.hiragana && !c.kanaMark;
  c.digit =
      cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
  bool quote = cp == '"' || cp == '\'';
  c.midWord = cat == UTF8PROC_CATEGORY_PD || cat == UTF8PROC_CATEGORY_PC || cp == 0x00AD ||
              cp == 0x2027 || quote || cp == '.';
  c.midNum = quote || cp == ',' || cp == 0x066B || cp == '.';
  c.preNum = (cat == UTF8PROC_CATEGORY_SC && cp != 0x00A2) || cp == '#' || cp == '.';
  c.postNum =
      cp == '%' || cp == '&' || cp == 0x00A2 || cp == 0x066A || cp == 0x2030 || cp == 0x2031;
  c.danda = cp == 0x0964 || cp == 0x0965;
  c.space = cat == UTF8PROC_CATEGORY_ZS || cp == '\t';
  c.lineEnd = cp == '\n' || cp == '\f' || cp == 0x2028 || cp == 0x2029;
  c.base = !c.enclosing && cat != UTF8PROC_CATEGORY_CC && cat != UTF8PROC_CATEGORY_CF &&
           cat != UTF8PROC_CATEGORY_ZL && cat != UTF8PROC_CATEGORY_ZP;
  return c;
}

// The states of the word-break rules, run side by side as a set. A segment is the longest run
// from its start that leaves the set in an accepting state.
enum State : unsigned {
  kStart = 1u << 0,
  kAny = 1u << 1,         // any one character
  kLetters = 1u << 2,     // in a run of letters (accepting)
  kMidWord = 1u << 3,     // after a joiner between letters
  kDanda = 1u << 4,       // a word closed by a danda (accepting)
  kDigits = 1u << 5,      // in a run of digits (accepting)
  kMidNum = 1u << 6,      // after a joiner between digits
  kPostNum = 1u << 7,     // a number closed by its sign (accepting)
  kPreNum = 1u << 8,      // a number's opening sign (accepting)
  kSpaces = 1u << 9,      // blanks (accepting)
  kReturn = 1u << 10,     // blanks then a carriage return (accepting)
  kLineEnd = 1u << 11,    // a line end (accepting)
  kKatakana = 1u << 12,   // (accepting)
  kHiragana = 1u << 13,   // (accepting)
  kKanji = 1u << 14,      // (accepting)
  kBase = 1u << 15,       // a character that may carry marks
  kBaseMarks = 1u << 16,  // a character with its marks (accepting)
};

constexpr unsigned kAccepting = kAny | kLetters | kDanda | kDigits | kPostNum | kPreNum | kSpaces |
                                kReturn | kLineEnd | kKatakana | kHiragana | kKanji | kBaseMarks;

unsigned step(unsigned states, char32_t cp, const WordClass& c) {
  unsigned next = 0;
  auto in = [&](unsigned s) { return (states & s) != 0; };
  if (in(kStart)) {
    next |= kAny;
    if (c.letter) next |= kLetters;
    if (c.digit) next |= kDigits;
    if (c.preNum) next |= kPreNum;
    if (c.space) next |= kSpaces;
    if (cp == '\r') next |= kReturn;
    if (c.lineEnd) next |= kLineEnd;
    if (c.katakana || c.kanaMark) next |= kKatakana;
    if (c.hiragana || c.kanaMark) next |= kHiragana;
    if (c.kanji) next |= kKanji;
    if (c.base) next |= kBase;
  }
  // A word: letters (each with its marks), joined across one joiner, perhaps closed by a
  // danda; words and numbers may follow each other without a break.
  if (in(kLetters)) {
    if (c.letter || c.enclosing) next |= kLetters;
    if (c.midWord) next |= kMidWord;
    if (c.danda) next |= kDanda;
    if (c.digit) next |= kDigits;
  }
  if (in(kMidWord) && c.letter) next |= kLetters;
  if (in(kDanda) && c.digit) next |= kDigits;
  // A number: digits (each with its marks), joined across one joiner, perhaps closed by a
  // sign such as "%"; a number may follow its opening sign.
  if (in(kDigits)) {
    if (c.digit || c.enclosing) next |= kDigits;
    if (c.midNum) next |= kMidNum;
    if (c.postNum) next |= kPostNum;
    if (c.letter) next |= kLetters;
  }
  if (in(kMidNum) && c.digit) next |= kDigits;
  if (in(kPreNum) && c.digit) next |= kDigits;
  // Blanks (each with its marks), then perhaps a carriage return, then perhaps a line end.
  if (in(kSpaces)) {
    if (c.space || c.enclosing) next |= kSpaces;
    if (cp == '\r') next |= kReturn;
    if (c.lineEnd) next |= kLineEnd;
  }
  if (in(kReturn) && c.lineEnd) next |= kLineEnd;
  if (in(kKatakana) && (c.katakana || c.kanaMark)) next |= kKatakana;
  if (in(kHiragana) && (c.hiragana || c.kanaMark)) next |= kHiragana;
  if (in(kKanji) && c.kanji) next |= kKanji;
  if (in(kBase | kBaseMarks) && c.enclosing) next |= kBaseMarks;
  return next;
}

// Where the segment that starts at `start` ends. Format characters leave the state as it is,
// and join the segment when it could end right there.
size_t segmentEnd(const std::vector<char32_t>& text, size_t start) {
  size_t end = start + 1;
  unsigned states = kStart;
  for (size_t i = start; i < text.size() && states != 0; ++i) {
    WordClass c = classify(text[i]);
    if (!c.ignore) states = step(states, text[i], c);
    if (states & kAccepting) end = i + 1;
  }
  return end;
}

// Whether the capital sigma at `at`, inside the word [wordStart, wordEnd), ends that word: a
// cased character comes before it within the word and none after it. The phones also see a
// word boundary right after every character above U+FFFF but one that opens the text, when
// they look around a sigma: their break search starts inside its surrogate pair.
bool endsWord(const std::vector<char32_t>& text, size_t wordStart, size_t at, size_t wordEnd) {
  auto boundaryAt = [&](size_t p) { return p == wordStart || (p >= 2 && text[p - 1] >= 0x10000); };
  bool casedBefore = false;
  for (size_t p = at; !boundaryAt(p); --p) {
    if (isCased(text[p - 1])) {
      casedBefore = true;
      break;
    }
  }
  if (!casedBefore) return false;
  for (size_t p = at + 1; p < wordEnd && !boundaryAt(p); ++p) {
    if (isCased(text[p])) return false;
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return (ch & 0x80) == 0; });
  if (ascii) return lowerASCII(s);
  std::vector<char32_t> text;
  text.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    detail::Rune r = detail::DecodeRune(s, i);
    text.push_back(r.cp);
    i += static_cast<size_t>(r.size);
  }
  std::string out;
  out.reserve(s.size() + 8);
  // The word around the character at i, found only when a sigma needs it.
  size_t wordStart = 0;
  size_t wordEnd = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp == kCapitalIDot) {
      out += "i\u0307";
    } else if (cp == kCapitalSigma) {
      while (wordEnd <= i) {
        wordStart = wordEnd;
        wordEnd = segmentEnd(text, wordStart);
      }
      detail::AppendUTF8(out, endsWord(text, wordStart, i, wordEnd) ? kFinalSigma : kSmallSigma);
    } else {
      detail::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(cp))));
    }
  }
  return out;
}

}  // namespace palimbrosa::jrt
