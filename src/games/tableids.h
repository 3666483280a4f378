// Table ids: six random characters that keep two devices' tables apart, then this hub's running
// count of tables, so that one hub never repeats an id.
#pragma once

#include <cstdint>
#include <string>

#include "games/rand.h"

namespace palimbrosa::games {

class TableIds {
 public:
  // The source must outlive the ids.
  explicit TableIds(Rand& rand) : rand_(rand) {}

  // Six characters of "0123456789abcdefghijklmnopqrstuvwxyz" picked by NextIntN(36), then the
  // count of ids made so far, this one included, in lower-case base 36: the first ends in "1",
  // the 36th in "10".
  std::string newID();

 private:
  Rand& rand_;
  int64_t made_ = 0;
};

}  // namespace palimbrosa::games
