/*
 * Checks that gameRecordForPC turns a phone's wording into a PC's, even where "this phone" stands
 * twice in a row, extends the host's version note, and leaves partial matches such as "this phon"
 * alone.
 */
#include "app/games/gamerecord.h"

#include <gtest/gtest.h>

namespace palimbrosa::app {
namespace gamerecord_test {

TEST(GameRecord, PhonePhrasesBecomeAPCs) {
  EXPECT_EQ(gameRecordForPC("Chess (the host needs Palimbrosa 7) — this phone sat out, this phone "
                            "won"),
            "Chess (the host needs Palimbrosa 7 on a phone, 6.64 or later on a PC) — this PC sat "
            "out, this PC won");
  EXPECT_EQ(gameRecordForPC("this phonethis phone"), "this PCthis PC");
  EXPECT_EQ(gameRecordForPC("nothing to change"), "nothing to change");
  EXPECT_EQ(gameRecordForPC("this phon"), "this phon");
}

}  // namespace gamerecord_test
}  // namespace palimbrosa::app
