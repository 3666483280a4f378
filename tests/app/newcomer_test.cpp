// Newcomers on the hosting PC: who is awaited after a join, the checks that give them up when no
// round can hear them, and the note that no other device plays aloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace {

using testing::Phone;

std::vector<std::string> awaited(Hosting& pc) {
  std::vector<std::string> ids;
  pc.app->withLive([&](liveRun& lv) {
    for (const auto& [id, w] : lv.newcomers) ids.push_back(id);
  });
  return ids;
}

TEST(Newcomers, JoinsDuringASongAreAwaitedAndGivenUpInOneLineAfterThreeMinutes) {
  Hosting pc;
  // No campaign starts by itself here: every check finds the newcomers again.
  pc.settings->Set([](SettingsFields& s) { s.KeepSync = false; });
  Phone a(pc.port, "ph-a", "A");
  ASSERT_TRUE(a.next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 2; }));
  EXPECT_TRUE(awaited(pc).empty()) << "nothing plays";

  pc.load("dQw4w9WgXcQ", "Song");
  Phone c(pc.port, "ph-c", "C");
  Phone b(pc.port, "ph-b", "B");
  for (Phone* p : {&b, &c})
    ASSERT_TRUE(p->next("welcome"));
  ASSERT_TRUE(eventually([&] { return awaited(pc).size() == 2; }));
  EXPECT_EQ(awaited(pc), (std::vector<std::string>{"ph-b", "ph-c"}));

  // The room hears them, but the campaign for them is refused: none counts against them.
  const std::string gaveUp =
      "🎧 sync: joined, and no round has heard it — left to the regular checks (is its sound "
      "on?): B (0 checks, 182 s), C (0 checks, 182 s)";
  pc.after(2000);
  for (int i = 0; i < 17; i++) pc.after(10000);
  EXPECT_EQ(awaited(pc).size(), 2u) << "180 s waited, not more";
  EXPECT_EQ(pc.count("SYNC", gaveUp), 0);
  pc.after(10000);
  ASSERT_TRUE(pc.logged("SYNC", gaveUp));
  EXPECT_TRUE(awaited(pc).empty());
  pc.after(10000);
  EXPECT_EQ(pc.count("SYNC", gaveUp), 1) << "nothing is armed any more";
}

TEST(Newcomers, AtAJoinTheCampaignRunsFirstAndTheCheckWaitsForItsEnd) {
  Hosting pc;
  Phone a(pc.port, "ph-a", "A");
  ASSERT_TRUE(a.next("welcome"));
  pc.load("dQw4w9WgXcQ", "Song");
  Phone b(pc.port, "ph-b", "B");
  ASSERT_TRUE(b.next("welcome"));
  ASSERT_TRUE(pc.logged("SYNC", "🎧 sync: listening to the room (somebody joined)"));
  ASSERT_TRUE(eventually([&] { return awaited(pc).size() == 1; }));
  pc.after(2000);
  bool armed = true;
  int checks = -1;
  pc.app->withLive([&](liveRun& lv) {
    armed = lv.newTimer != nullptr;
    checks = lv.newcomers.begin()->second.checks;
  });
  EXPECT_FALSE(armed) << "the check found the campaign running and left the next to its end";
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(pc.count("SYNC", "🎧 sync: listening to the room (B joined and no round has heard it "
                             "yet)"),
            0);
}

TEST(Newcomers, TheNoteThatNobodyElsePlaysAloudComesOnceEachWay) {
  Hosting pc;
  Phone b(pc.port, "ph-b", "B");
  ASSERT_TRUE(b.next("welcome"));
  const std::string none =
      "🎧 sync: every other device plays in earphones or on Bluetooth (or stepped out) — no "
      "microphone hears them, so no round runs: their timing is their person's ear, or their "
      "own Bluetooth check";
  b.say({{"type", "tune"}, {"nu", 0}, {"ea", 1}});
  ASSERT_TRUE(pc.logged("SYNC", none));
  // A member list that changes but keeps the state says nothing.
  b.say({{"type", "step"}, {"out", 1}});
  ASSERT_TRUE(eventually([&] { return pc.partyHost()->IsOut("ph-b"); }));
  pc.app->hearableSay();
  EXPECT_EQ(pc.count("SYNC", none), 1);
  Phone c(pc.port, "ph-c", "C");
  ASSERT_TRUE(c.next("welcome"));
  EXPECT_TRUE(pc.logged("SYNC", "🎧 sync: a device plays aloud again — the rounds go on"));
  EXPECT_EQ(pc.count("SYNC", none), 1);
}

}  // namespace
}  // namespace palimbrosa::app::playtest
