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
#include <utility>

#include "singer_party.h"

namespace palimbrosa::e2e {
namespace singerlead_test {

// How far the recording may put the member's song from the lead it was told, against the host's.
constexpr double kLeadWithinMs = 15;
// The two songs once the speech's music has started anew: each player landed its own start
// inside the tight start's band (22 ms) of the party's place.
constexpr double kFreshStartMs = 45;

// The heard lead against the lead told: the member's song against the host's in the recording.
void heardAs(const SingerParty::Heard& h, int64_t lead, const std::string& more) {
  EXPECT_NEAR(h.offset.ms, static_cast<double>(lead), kLeadWithinMs) << h.text << more;
}

// A player left sitting off its aim inside its deadband is heard in the lead: the drift loop
// pulls such a gap in once the player's own fine clock agrees on it.
TEST(SingerLeadParty, TheSingersSongPlaysItsLeadAheadTrimsMoveItAndSpeechBringsItBack) {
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
  EXPECT_NEAR(inStep.offset.ms, 0, kFreshStartMs) << inStep.text << sp.engineLines();

  // Of the host, then each element against its aim (the host's, the member's).
  for (const auto& [what, h] : {std::pair{"lead", &early}, {"trimmed", &trimmed},
                                {"after the speech", &inStep}})
    std::printf("%s %lld: of the host %+.1f (ahead %+.1f); off their aims %+.1f, %+.1f\n", what,
                static_cast<long long>(h->lead), h->offset.ms, h->ahead, h->hostOffAim,
                h->memberOffAim);
}

}  // namespace singerlead_test
}  // namespace palimbrosa::e2e
