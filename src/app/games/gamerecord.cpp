/*
 * Puts phone phrases into a PC's words in one pass over the text, copying everything else byte by
 * byte.
 */
#include "app/games/gamerecord.h"

#include <array>
#include <utility>

namespace palimbrosa::app {

std::string gameRecordForPC(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPhrases = {{
      {"(the host needs Palimbrosa 7)",
       "(the host needs Palimbrosa 7 on a phone, 6.64 or later on a PC)"},
      {"this phone", "this PC"},
  }};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kPhrases) {
      // Near the end substr gives a shorter piece, which simply fails to match. Text just put in
      // is not searched again.
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace palimbrosa::app
