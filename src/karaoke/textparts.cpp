// The text pieces that title matching is built of, counted the way the phones count: splitting
// by a pattern, whole-word tests and removals, and the word set of a title.
#include <re2/re2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "jrt/text.h"
#include "jrt/utf8.h"
#include "karaoke/textparts.h"
#include "karaoke/titlematch.h"

namespace palimbrosa::karaoke::detail {

namespace {

// The code point starting at byte i and its length; a byte that is not valid UTF-8 is U+FFFD
// of length 1.
std::pair<char32_t, size_t> cpAt(std::string_view s, size_t i) {
  if (i >= s.size()) return {jrt::detail::kReplacement, 1};
  const jrt::detail::Rune r = jrt::detail::DecodeRune(s, i);
  return {r.cp, static_cast<size_t>(r.size)};
}

// Where the code point that ends at byte i begins.
size_t cpStartBefore(std::string_view s, size_t i) {
  // i must be above 0, since i - 1 would wrap. Three steps back are enough because a UTF-8 code
  // point has at most four bytes. For "é", bytes C3 A9, and i = 2, j goes from 1 to 0, the length
  // 2 equals i - j, and 0 is returned.
  size_t j = i - 1;
  for (int k = 0; k < 3 && j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80; k++) j--;
  // A stray continuation byte stands alone.
  if (cpAt(s, j).second != i - j) return i - 1;
  return j;
}

utf8proc_category_t cat(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isLetter(char32_t cp) {
  switch (cat(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool asciiWord(char32_t cp) {
  return cp == '_' || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
         (cp >= '0' && cp <= '9');
}

bool nonSpacingMark(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_MN; }

// Whether the mark run that ends with the code point starting at byte j sits on a letter or
// digit.
bool hasBase(std::string_view s, size_t j) {
  bool first = true;
  for (;;) {
    char32_t cp = cpAt(s, j).first;
    // Only the code point the walk starts on may lie above U+FFFF; one reached by stepping back
    // ends it with false, even a letter.
    if (!first && cp > 0xFFFF) return false;
    first = false;
    if (letterOrDigit(cp)) return true;
    if (!nonSpacingMark(cp) || j == 0) return false;
    j = cpStartBefore(s, j);
  }
}

bool foldASCIIAt(std::string_view s, size_t a, std::string_view word) {
  // a must not exceed s.size(), or the unsigned difference wraps. Only lower-case letters of the
  // word match both cases, so word lists have to be in lower case.
  if (s.size() - a < word.size()) return false;
  for (size_t k = 0; k < word.size(); k++) {
    char t = s[a + k], w = word[k];
    if (t == w) continue;
    if (w >= 'a' && w <= 'z' && t == w - 'a' + 'A') continue;
    return false;
  }
  return true;
}

const RE2& wordSplit() {
  static const RE2 re("[^\\p{L}\\p{M}\\p{N}']+");
  return re;
}

const std::set<std::string_view>& stopWords() {
  static const std::set<std::string_view> s = {
      "the",   "a",     "an",      "of",    "and",          "feat",    "ft",      "official",
      "video", "audio", "hd",      "4k",    "lyrics",       "music",   "version", "karaoke",
      "instrumental", "with", "in", "on",   "to",           "by",      "mv",      "remastered"};
  return s;
}

// Canonical decomposition with the combining diacritical marks dropped; the text itself when it
// is not valid UTF-8.
std::string withoutAccents(std::string_view text) {
  // utf8proc_map allocates the result, which has to be released with free; a negative count means
  // failure.
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  std::string nfd;
  if (n >= 0 && out) nfd.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  else nfd.assign(text);
  std::free(out);
  std::string kept;
  kept.reserve(nfd.size());
  for (size_t i = 0; i < nfd.size();) {
    auto [cp, len] = cpAt(nfd, i);
    // "é" is by now "e" and U+0301 and ends as "e"; marks outside this range stay.
    if (cp < 0x300 || cp > 0x36F) kept.append(nfd, i, len);
    i += len;
  }
  return kept;
}

}  // namespace

std::string lowerUS(std::string text) {
  bool plain = true;
  for (char ch : text) {
    if ((ch & 0x80) != 0) return jrt::ToLower(text);
    if (ch >= 'A' && ch <= 'Z') plain = false;
  }
  if (!plain) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

bool letterOrDigit(char32_t cp) { return isLetter(cp) || cat(cp) == UTF8PROC_CATEGORY_ND; }
bool letterOrDigitUnit(char32_t cp) { return cp <= 0xFFFF && letterOrDigit(cp); }

// i has to be the start of a code point or the end of the text. A side beyond the text counts as
// no word, so "hd" has boundaries at 0 and 2 but none at 1.
bool boundary(std::string_view s, size_t i) {
  bool left = false, right = false;
  if (i > 0) {
    size_t start = cpStartBefore(s, i);
    char32_t p = cpAt(s, start).first;
    left = asciiWord(p) || (nonSpacingMark(p) && p <= 0xFFFF && hasBase(s, start));
  }
  if (i < s.size()) {
    char32_t q = cpAt(s, i).first;
    right = asciiWord(q) || (nonSpacingMark(q) && hasBase(s, i));
  }
  return left != right;
}

std::vector<std::string> javaSplit(const RE2& re, std::string_view text, int limit) {
  std::vector<std::string> pieces;
  size_t from = 0, at = 0;
  re2::StringPiece whole(text.data(), text.size()), m;
  while (at <= text.size()) {
    // With limit 2, "A - B - C" split at " - " gives "A" and "B - C": one cut, then the rest is
    // taken whole.
    if (limit > 0 && static_cast<int>(pieces.size()) >= limit - 1) break;
    if (!re.Match(whole, at, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t ms = static_cast<size_t>(m.data() - text.data()), me = ms + m.size();
    if (m.empty()) {
      // No pattern of ours matches empty; step over it rather than loop.
      if (ms >= text.size()) break;
      at = ms + cpAt(text, ms).second;
      continue;
    }
    pieces.emplace_back(text.substr(from, ms - from));
    from = at = me;
  }
  // Without a match the text itself is the one piece, even when empty. Separators alone differ:
  // "|" split at the pipe with limit 0 gives two empty pieces, both dropped below, so callers must
  // expect an empty result.
  if (pieces.empty() && from == 0) return {std::string(text)};
  pieces.emplace_back(text.substr(from));
  if (limit == 0)
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

std::string replaceAll(const RE2& re, std::string_view text, std::string_view with) {
  std::string s(text);
  // GlobalReplace reads this argument as a rewrite string in which a backslash is special;
  // replaceKeep inserts its replacement as it stands.
  RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
  return s;
}

const RE2& spaceRun() {
  static const RE2 re("[ \\t\\n\\x0B\\f\\r]+");
  return re;
}

std::vector<std::string> splitBy(std::string_view pattern, std::string_view text, int limit) {
  RE2 re{re2::StringPiece(pattern.data(), pattern.size())};
  return javaSplit(re, text, limit);
}

std::string removeWords(std::string_view text, const std::vector<std::string_view>& list) {
  std::string out;
  out.reserve(text.size());
  size_t a = 0;
  while (a < text.size()) {
    bool replaced = false;
    if (boundary(text, a)) {
      for (std::string_view w : list) {
        // The fold test has to come first: it proves that a + w.size() lies within the text. The
        // boundary after the word then leaves "videos" alone when the list has "video".
        if (foldASCIIAt(text, a, w) && boundary(text, a + w.size())) {
          // "My Official Video" ends as "My" and four blanks, which callers reduce with spaceRun.
          // Boundaries are tested on the original text, not on this output.
          out += ' ';
          a += w.size();
          replaced = true;
          break;
        }
      }
    }
    if (replaced) continue;
    // Stepping by whole code points keeps a at the start of one, as boundary needs.
    size_t n = cpAt(text, a).second;
    out.append(text.substr(a, n));
    a += n;
  }
  return out;
}

std::string replaceKeep(const RE2& re, std::string_view text, std::string_view replacement,
                        AcceptFn accept) {
  std::string out;
  size_t c = 0, a = 0;
  re2::StringPiece m[2];
  while (a <= text.size()) {
    // The search sees only the rest, but offsets are taken from text.data() and accept gets the
    // full text, so boundary can look at what stands before a match.
    re2::StringPiece rest(text.data() + a, text.size() - a);
    if (!re.Match(rest, 0, rest.size(), RE2::UNANCHORED, m, 2)) break;
    size_t ms = static_cast<size_t>(m[0].data() - text.data()), me = ms + m[0].size();
    bool inGroup = m[1].data() != nullptr;
    size_t gs = inGroup ? static_cast<size_t>(m[1].data() - text.data()) : 0;
    // For "ft" followed by a carriage return and a line feed, the featuring pattern takes the
    // return as its white space and leaves the line feed to group 1. Accepting that match would
    // drop half of the line end.
    const bool endsInsideCRLF = inGroup && m[1] == "\n" && gs > 0 && text[gs - 1] == '\r';
    if (endsInsideCRLF || (accept != nullptr && !accept(text, ms))) {
      if (ms >= text.size()) break;
      // c stays where it is, so the refused stretch is still copied later.
      a = ms + cpAt(text, ms).second;
      continue;
    }
    out.append(text.substr(c, ms - c));
    out.append(replacement);
    if (inGroup) out.append(m[1].data(), m[1].size());
    if (ms == me) {
      // After an empty match c stays before the next code point, to be copied later, while a steps
      // over it so that the same spot is not found again.
      c = me;
      if (me >= text.size()) break;
      a = me + cpAt(text, me).second;
    } else {
      c = a = me;
    }
  }
  if (c < text.size()) out.append(text.substr(c));
  return out;
}

std::string asciiCI(std::string_view word) {
  std::string out;
  for (char ch : word) {
    if (ch >= 'a' && ch <= 'z') {
      out += '[';
      out += ch;
      out += static_cast<char>(ch - 'a' + 'A');
      out += ']';
    } else {
      out += RE2::QuoteMeta(re2::StringPiece(&ch, 1));
    }
  }
  return out;
}

bool has(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    size_t end = at + word.size();
    // Unlike in boundary, "é" counts as a letter here and "_" does not. "live" is found in "live!"
    // but not in "alive". The comparison is exact, so the text must come in lower case.
    bool before = at > 0 && letterOrDigitUnit(cpAt(text, cpStartBefore(text, at)).first);
    bool after = end < text.size() && letterOrDigitUnit(cpAt(text, end).first);
    if (!before && !after) return true;
    from = at + cpAt(text, at).second;
  }
  return false;
}

WordSet words(std::string_view text) {
  WordSet set;
  std::string lowered = lowerUS(withoutAccents(text));
  for (std::string& piece : javaSplit(wordSplit(), lowered, 0)) {
    size_t b = piece.find_first_not_of('\'');
    if (b == std::string::npos) continue;
    size_t e = piece.find_last_not_of('\'');
    std::string w = piece.substr(b, e - b + 1);
    // Apostrophes are cut off the ends before this test, so "'the'" is dropped as a stop word,
    // while "Don't" is kept as "don't".
    if (jrt::Len(w) >= 2 && !stopWords().count(w)) set.insert(std::move(w));
  }
  return set;
}

}  // namespace palimbrosa::karaoke::detail
