// The inner text routines of title matching that take a compiled pattern.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::karaoke::detail {

bool letterOrDigit(char32_t cp);
// As the phones test a single UTF-16 unit: a code point above U+FFFF is no letter.
bool letterOrDigitUnit(char32_t cp);
// The pieces around the pattern's matches: all matches when limit < 1, at most limit - 1
// otherwise; limit 0 drops trailing empty pieces.
std::vector<std::string> javaSplit(const RE2& re, std::string_view text, int limit);
// Every match replaced by replacement followed by the match's group 1; a group that is a line
// feed after a carriage return refuses its match.
std::string replaceKeep(const RE2& re, std::string_view text, std::string_view replacement);

}  // namespace palimbrosa::karaoke::detail
