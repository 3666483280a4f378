// The decoder's lexical pre-pass. The JSON parser refuses three things that a received message
// may hold and that we must read anyway: bytes that are not UTF-8 inside texts, escapes of
// unpaired surrogates, and numbers too large for a double. One linear walk over the text mends
// the first two in place (each becomes U+FFFD) and swaps each overflowing number for a stand-in
// whose true value the tree builder takes from the list kept here. Nothing outside texts is
// touched except those numbers, so text that was not JSON stays not JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palimbrosa::wire::detail {

// The length of the JSON number at the start of s (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 when s does not start with one.
size_t JsonNumberLength(std::string_view s);

struct Prepared {
  // A number too large for a double, by its place among all numbers of the text (0 for the
  // first), which is the order in which the parser reports numbers.
  struct Overflow {
    int64_t ordinal;
    bool negative;
  };
  // Where mending changed the length: mended text from `out` on lines up with the original text
  // from `in` on.
  struct Shift {
    size_t out;
    size_t in;
  };

  bool mended = false;
  std::string text;  // the mended text; only when mended
  std::vector<Overflow> overflows;
  std::vector<Shift> shifts;

  // The text the parser should read.
  std::string_view Source(std::string_view original) const {
    return mended ? std::string_view(text) : original;
  }
  // An offset in Source() mapped back to the original text, for error messages.
  size_t OriginalOffset(size_t pos) const;
};

Prepared Prepare(std::string_view text);

}  // namespace palimbrosa::wire::detail
