// The games' records are written for phones; shown on this PC, two phrases are put in a PC's
// words.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::app {

// Every "(the host needs Palimbrosa 7)" and every "this phone" put in a PC's words, left to right
// without overlaps.
std::string gameRecordForPC(std::string_view text);

}  // namespace palimbrosa::app
