// The text helpers that give, on UTF-8, the results the phones get from their Java platform:
// lower-casing in the US locale, the pattern split, the regular-expression word boundary,
// whole-word removal and the replacement that keeps a final line end. Pure; any task.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::karaoke::detail {

// Lower-casing in the US locale, with the final-sigma rule. Plain lower-case ASCII comes back as
// it went in, moved, without allocating.
std::string lowerUS(std::string text);

bool letterOrDigit(char32_t cp);
// As the phones test a single UTF-16 unit: a code point above U+FFFF is no letter.
bool letterOrDigitUnit(char32_t cp);
// The word boundary of the phones' patterns at byte i: ASCII letters, digits and "_" make words,
// and so do non-spacing marks resting on a letter or digit; "é" is no word character.
bool boundary(std::string_view text, size_t i);
// The pieces around the pattern's matches: all matches when limit < 1, at most limit - 1
// otherwise; limit 0 drops trailing empty pieces.
std::vector<std::string> javaSplit(const RE2& re, std::string_view text, int limit);

// Every match of the pattern replaced, as the phones' replaceAll does for patterns that never
// match empty.
std::string replaceAll(const RE2& re, std::string_view text, std::string_view with);
// A run of the six white-space characters: blank, tab, line feed, vertical tab, form feed,
// carriage return.
const RE2& spaceRun();

// Whether a match starting at that byte of the text may be replaced.
using AcceptFn = bool (*)(std::string_view text, size_t matchStart);
// Every accepted match replaced by replacement followed by the match's group 1. A group that is
// a line feed after a carriage return refuses its match, as does accept when given; the search
// then goes on one code point past the refused match's start.
std::string replaceKeep(const RE2& re, std::string_view text, std::string_view replacement,
                        AcceptFn accept = nullptr);
// A pattern text matching the word in any ASCII case: "ft" gives "[fF][tT]".
std::string asciiCI(std::string_view word);

}  // namespace palimbrosa::karaoke::detail
