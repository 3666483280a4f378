// This PC's timing across a singer's turn: put back at once on the host and 3 s after the turn on
// a member, where a desk's put-back in the wait wins, a second singer restores the first turn
// first, a sound path changed during the turn keeps its own tune, the fine tune comes back in
// steps of 5, and a teardown restores without telling the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/karaoke/karaoke.h"
#include "app/timing/timing.h"
#include "soundpath_fixture.h"

namespace palimbrosa::app {
namespace karturn_test {

using soundtest::nudgeOf;
using soundtest::routesOf;
using soundtest::routesText;
using ::testing::Contains;
using ::testing::ElementsAre;
using volumetest::kMe;

wire::KaraokeState singing(const std::string& who) {
  wire::KaraokeState k;
  k.On = true;
  k.SingerId = who;
  return k;
}
const wire::KaraokeState kNobody = singing("");

const std::string kBackTo40 =
    "🎤 the turn is over — this PC's timing is back to 40 ms, where it was before the singing "
    "(it was moved to 70 ms while somebody sang: those moves were for the singer's voice)";

// A PC at 40 ms whose tune a round moves to 70 while "ann" sings.
void turnAt40MovedTo70(testing::Peer& p) {
  p.settings->Set([](SettingsFields& s) { s.NudgeMs = 40; });
  const wire::KaraokeState ann = singing("ann");
  p.app->karaoke().anchorKaraoke(&kNobody, &ann);
  p.app->timing().applyTune(70, TuneKind::placed, "a round", false);
  ASSERT_EQ(nudgeOf(*p.settings), 70);
}

void annLeaves(testing::Peer& p) {
  const wire::KaraokeState ann = singing("ann");
  p.app->karaoke().anchorKaraoke(&ann, &kNobody);
}

// A member whose turn at 40 moved to 70 has just ended.
void memberTurnEnded(testing::Peer& p) {
  p.join(testing::deadPort());
  turnAt40MovedTo70(p);
  annLeaves(p);
}

TEST(KarTurn, AMemberIsPutBack3sAfterTheTurnAndTheHostAtOnce) {
  testing::Peer member(kMe, "Alice");
  memberTurnEnded(member);
  member.after(2999);
  EXPECT_EQ(nudgeOf(*member.settings), 70);
  member.after(1);
  EXPECT_EQ(nudgeOf(*member.settings), 40);
  EXPECT_THAT(member.notes("PARTY"), Contains(kBackTo40));
  // The dead host's lost line has notes of its own; the turn's is said once.
  const std::vector<std::string> notes = testing::noteTexts(member);
  EXPECT_EQ(std::count(notes.begin(), notes.end(),
                       "🎤 the singing is over — this PC's timing is back where it was before"),
            1);
  EXPECT_EQ(wire::OptInt64(&member.page->named("nudge").back(), "ms", 0), 40);

  testing::Peer host(kMe, "Alice");
  ASSERT_GT(host.host(false), 0);
  turnAt40MovedTo70(host);
  annLeaves(host);
  EXPECT_EQ(nudgeOf(*host.settings), 40);
  EXPECT_THAT(host.notes("PARTY"), Contains(kBackTo40));
}

TEST(KarTurn, TheDesksPutBackInTheWaitWinsOverTheSnapshot) {
  testing::Peer p(kMe, "Alice");
  memberTurnEnded(p);
  p.after(1000);
  // What OnSetOwnTune does when the host's desk sets this member.
  p.app->karaoke().anchorDeskSet();
  p.app->deskOwnTune(55, false, false);
  p.after(2000);
  EXPECT_EQ(nudgeOf(*p.settings), 55);
  EXPECT_EQ(p.linesWith("this PC's timing is back to"), 0);
  // The desk's move made a person's anchor; the turn's own (none) comes back.
  EXPECT_THAT(p.notes("PARTY"),
              Contains("🎤 the turn is over — the host's desk put this PC back; its anchor is "
                       "back to none"));
  p.app->timing().withTune([](anchorRun& a, tuneRun&) { EXPECT_FALSE(a.a.IsSet()); });
}

TEST(KarTurn, ASecondSingerRestoresTheFirstTurnAndTheOldTimerDoesNothing) {
  testing::Peer p(kMe, "Alice");
  memberTurnEnded(p);
  p.after(2000);
  const wire::KaraokeState bob = singing("bob");
  p.app->karaoke().anchorKaraoke(&kNobody, &bob);
  EXPECT_EQ(nudgeOf(*p.settings), 40);
  EXPECT_EQ(p.linesWith(kBackTo40), 1);
  p.app->timing().applyTune(90, TuneKind::placed, "a round", false);
  p.after(1000);  // the first turn's timer was due now
  EXPECT_EQ(nudgeOf(*p.settings), 90);
  p.app->karaoke().anchorKaraoke(&bob, &kNobody);
  p.after(3000);
  EXPECT_EQ(nudgeOf(*p.settings), 40);
}

TEST(KarTurn, APathChangedDuringTheTurnKeepsItsOwnTune) {
  soundtest::ScriptedPC p;
  p.join(testing::deadPort());
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith("🔊 this PC's sound plays") == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  p.settings->Set([](SettingsFields& s) { s.NudgeMs = 30; });
  const wire::KaraokeState ann = singing("ann");
  p.app->karaoke().anchorKaraoke(&kNobody, &ann);
  p.app->timing().applyTune(60, TuneKind::placed, "a round", false);
  // The person plugs in USB headphones mid-song: the speakers are filed at the round's 60.
  p.reader->answer(soundtest::output("usb-phones", "USB Headphones", 3, "USB"));
  p.readNow();
  ASSERT_EQ(routesText(routesOf(*p.settings)), std::string(soundtest::kSpeakers) + "=60;");
  annLeaves(p);
  p.after(1000);
  p.app->karaoke().anchorDeskSet();
  p.app->deskOwnTune(45, false, false);
  p.after(2000);

  EXPECT_EQ(routesText(routesOf(*p.settings)), std::string(soundtest::kSpeakers) + "=30;");
  EXPECT_THAT(p.notes("PARTY"),
              Contains("🎤 the turn is over — this PC's sound path changed during it "
                       "(alsa_output.pc → usb-phones): its timing stays with the new path, and "
                       "the old path's is back to 30 ms"));
  // The desk's put-back was about the speakers' timing: the headphones keep their 60.
  EXPECT_EQ(nudgeOf(*p.settings), 60);
  EXPECT_EQ(p.linesWith("the desk's put-back was for the old sound path — this path's 60 ms kept"),
            1);
}

TEST(KarTurn, TheFineTuneComesBackInStepsOf5) {
  testing::Peer p(kMe, "Alice");
  for (int64_t ms : {-12, -8, 7, 8, 25, -30})
    p.app->karaoke().restoreOwnFine(ms);
  std::vector<int64_t> sent;
  for (const wire::Object& m : p.page->named("fine"))
    sent.push_back(wire::OptInt64(&m, "ms", 99));
  // -8 lands where -12 did: nothing to say.
  EXPECT_THAT(sent, ElementsAre(-10, 5, 10, 20, -20));
  EXPECT_THAT(p.notes("PARTY"),
              Contains("🎤 the turn is over — the ear's fine-tune is back to -10 ms (0 during "
                       "karaoke)"));
}

TEST(KarTurn, ATeardownRestoresWithoutThePagesNote) {
  testing::Peer p(kMe, "Alice");
  p.join(testing::deadPort());
  turnAt40MovedTo70(p);
  p.app->karaoke().anchorKarTeardown();
  EXPECT_EQ(nudgeOf(*p.settings), 40);
  EXPECT_EQ(p.linesWith(kBackTo40), 1);
  // Only the singing's own note counts: the dead port's join may note its own failure meanwhile.
  for (const wire::Object& m : p.page->named("note"))
    EXPECT_EQ(pagewords::shown(m).find("the singing is over"), std::string::npos);
  EXPECT_EQ(wire::OptInt64(&p.page->named("nudge").back(), "ms", 0), 40);
  // Nothing is left to put back later.
  p.after(5000);
  EXPECT_EQ(p.linesWith(kBackTo40), 1);
}

}  // namespace karturn_test
}  // namespace palimbrosa::app
