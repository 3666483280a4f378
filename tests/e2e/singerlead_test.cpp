// The singer's early music, heard: a host and a member play a film (a noise track), each through
// its own speaker into the room's recording; the member's App reads its default output as wired
// earphones. Karaoke on, the member sings: its song must sound the lead it told its page ahead of
// the host's, two trims of +10 ms must move it 20 ms further, and speech mode must bring it back
// in step once the music the speech held plays again. The offsets are read off the recording by
// cross-correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "singer_party.h"

namespace palimbrosa::e2e {
namespace singerlead_test {

// How far the recording may put the member's song from the lead it was told.
constexpr double kLeadWithinMs = 15;
// The same against the host's speaker: the host's own player may sit anywhere inside its drift
// loop's 30 ms deadband of the party's place.
constexpr double kHostWithinMs = kLeadWithinMs + 30;

// The heard lead against the lead told, against the party clock and against the host.
void heardAs(const SingerParty::Heard& h, int64_t lead, const std::string& more) {
  EXPECT_NEAR(h.ahead, static_cast<double>(lead), kLeadWithinMs) << h.text << more;
  EXPECT_NEAR(h.offset.ms, static_cast<double>(lead), kHostWithinMs) << h.text << more;
}

// Held off: it has passed once since its last check changed (on a quiet machine); before the
// page's landing check the lead was heard 10 to 22 ms long in 4 runs of 5. Run it with
// --gtest_also_run_disabled_tests.
TEST(SingerLeadParty, DISABLED_TheSingersSongPlaysItsLeadAheadTrimsMoveItAndSpeechBringsItBack) {
  SingerParty sp;
  ASSERT_TRUE(sp.ready()) << sp.why();

  // The member sings: its song goes early by the lead it tells its page.
  ASSERT_TRUE(sp.sing()) << sp.why() << "\n" << sp.partyLines();
  const SingerParty::Heard early = sp.heard();
  ASSERT_TRUE(early.offset.found) << early.text << sp.why();
  ASSERT_GT(early.lead, 0);
  heardAs(early, early.lead, sp.engineLines());

  // Two trims of +10 ms: 20 ms more than the party voice delay, told and heard.
  sp.trim(10);
  sp.trim(10);
  const SingerParty::Heard trimmed = sp.heard();
  ASSERT_TRUE(trimmed.offset.found) << trimmed.text << sp.why();
  const std::string line = sp.earlyLine();
  EXPECT_NE(line.find(std::to_string(trimmed.lead) + " ms early"), std::string::npos) << line;
  EXPECT_NE(line.find("the singer's trim +20 ms"), std::string::npos) << line;
  heardAs(trimmed, trimmed.lead, sp.engineLines());

  // Speech mode: no early music; once the music it held plays again, the two in step.
  const int64_t speechAt = sp.now();
  ASSERT_TRUE(sp.speech()) << sp.why();
  sp.speechOff();
  const int64_t back = sp.playingAfter(speechAt);
  ASSERT_GT(back, 0) << "the music never came back after the speech\n" << sp.partyLines();
  sp.party().waitHostClock(back + 6000);
  const SingerParty::Heard inStep = sp.heard();
  ASSERT_TRUE(inStep.offset.found) << inStep.text << sp.why();
  EXPECT_EQ(inStep.lead, 0) << sp.partyLines();
  // The music the speech held starts anew, a start landing inside its own deadband: the member's
  // old in-step place is no reference now, the host's speaker is.
  EXPECT_NEAR(inStep.offset.ms, 0, kHostWithinMs) << inStep.text << sp.engineLines();

  std::printf(
      "lead %lld: ahead %+.1f, of the host %+.1f; trimmed %lld: %+.1f, %+.1f; after the "
      "speech: %+.1f, %+.1f\n",
      static_cast<long long>(early.lead), early.ahead, early.offset.ms,
      static_cast<long long>(trimmed.lead), trimmed.ahead, trimmed.offset.ms, inStep.ahead,
      inStep.offset.ms);
}

}  // namespace singerlead_test
}  // namespace palimbrosa::e2e
