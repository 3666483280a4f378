// A singer's stage call heard in the room: the host approves the member's ask to sing, and each
// PC says the call's line through its own output on its own speaker, at the call's party instant,
// with its music held down while the line sounds.
#include <gtest/gtest.h>

#include <cstdio>

#include "stage_party.h"

namespace palimbrosa::e2e {
namespace stage_party_test {

TEST(StageParty, BothPcsSayTheSingersLineAtItsInstantOverTheirHeldDownMusic) {
  StageParty sp;
  ASSERT_TRUE(sp.ready()) << sp.why();
  const StageParty::Call c = sp.approve();
  ASSERT_TRUE(c.ok()) << sp.why() << "\n" << sp.stageLines();
  const StageParty::Heard h = sp.heard(c);
  const std::string seen = h.text + "\n" + sp.stageLines();
  std::printf("heard (late ms, agreeing, music, ms read, onset ms; host then member): %s",
              h.text.c_str());
  for (const auto& [who, said] : {std::pair{"host", h.host}, std::pair{"member", h.member}}) {
    SCOPED_TRACE(who);
    ASSERT_TRUE(said.found) << seen;
    EXPECT_NEAR(said.onsetMs, 0, 15) << seen;
    EXPECT_NEAR(said.lateMs, 0, 15) << seen;
    // Held at 40 % of its level, which the reading of a steady noise puts within 0.02.
    EXPECT_LT(said.music, 0.42) << seen;
    EXPECT_GE(said.spanMs, 1000) << "the stretch the music was read over: " << seen;
  }
}

}  // namespace stage_party_test
}  // namespace palimbrosa::e2e
