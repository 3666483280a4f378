// The hosting PC stands in for a deck holder that cannot run the listening rounds: one note per
// holder and reason, the rounds handed back when the holder can run them, and the stand-in
// ended by the holder's own round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/listening.h"
#include "live_fixture.h"
#include "phone.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace standin_test {

using testing::Phone;

int said(const Hosting& pc, const std::string& text) {
  int n = 0;
  for (const std::string& s : pc.notes("SYNC"))
    if (s == text) n++;
  return n;
}

TEST(StandIn, TheHostRunsTheRoundsWhileTheDeckHolderCannot) {
  Hosting pc;
  livetest::FakeEar ear;
  pc.settings->Set([](SettingsFields& s) { s.MicEnabled = true; });
  pc.app->listening().setEarFuncs(ear.funcs());
  Phone b(pc.port, "ph-b", "B");
  Phone c(pc.port, "ph-c", "C");
  for (Phone* p : {&b, &c})
    ASSERT_TRUE(p->next("welcome"));
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().memberCount == 3; }));
  pc.say(R"({"m":"setMaster","id":"ph-b"})");
  ASSERT_TRUE(b.next("set_dj"));
  ASSERT_TRUE(eventually([&] { return !pc.app->listening().iHoldTheDeck(); }));
  // A deck holder that runs its own rounds is not stood in for.
  EXPECT_FALSE(pc.app->listening().runsRounds());

  // B plays in earphones: the host stands in from the new song's check.
  b.say({{"type", "tune"}, {"nu", 0}, {"lk", false}, {"ea", 1}});
  ASSERT_TRUE(eventually([&] { return pc.app->listening().runsRounds(); }));
  pc.after(pc.app->listening().newSongFirstTryMs(pc.load("dQw4w9WgXcQ", "Song")));
  const std::string earphones =
      "🎧 sync: B holds the deck but cannot run the rounds (its sound in earphones or on "
      "Bluetooth) — this PC stands in, itself the reference, until B can";
  ASSERT_EQ(said(pc, earphones), 1);
  EXPECT_EQ(said(pc, "🎧 sync: listening to the room (a new song)"), 1);

  // B steps out too: a second note; the same reason again gives none.
  b.say({{"type", "step"}, {"out", 1}});
  const std::string out =
      "🎧 sync: B holds the deck but cannot run the rounds (stepped out) — this PC stands in, "
      "itself the reference, until B can";
  ASSERT_TRUE(eventually([&] { return said(pc, out) == 1; }));
  b.say({{"type", "tune"}, {"nu", 0}, {"lk", false}});
  ASSERT_TRUE(eventually([&] { return !pc.partyHost()->InEarphones("ph-b"); }));
  pc.app->listening().standInCheck();
  EXPECT_EQ(said(pc, out), 1);

  // Back in: the rounds go back to B.
  b.say({{"type", "step"}, {"out", 0}});
  ASSERT_TRUE(eventually([&] {
    return said(pc, "🎧 sync: B can run the rounds again — this PC hands them back") == 1;
  }));
  bool ran = true;
  pc.app->listening().withLive([&](liveRun& lv) { ran = lv.campaign; });
  EXPECT_FALSE(ran);

  // In earphones again, a new campaign stands in; B's own round ends it.
  b.say({{"type", "tune"}, {"nu", 0}, {"lk", false}, {"ea", 1}});
  ASSERT_TRUE(eventually([&] { return pc.app->listening().runsRounds(); }));
  pc.app->listening().startCampaign(false, false, 0, "the test");
  ASSERT_EQ(said(pc, "🎧 sync: listening to the room (the test)"), 1);
  pc.app->OnDeckRound("ph-b");
  EXPECT_EQ(said(pc, "🎧 sync: B asked for a round itself — the rounds are its own again; this "
                     "PC's stand-in ends"),
            1);
  // A person on the host PC cannot ask while it only stands in.
  pc.say(R"({"m":"liveSync"})");
  EXPECT_TRUE(eventually([&] {
    auto t = pc.page->named("toast");
    return !t.empty() && pagewords::shown(t.back()) ==
                             "Only the master can line everyone up (🎛 Take control first)";
  }));
}

TEST(StandIn, LeavingStoresTheBrainAndReportsStoreItAtMostEvery30s) {
  Hosting pc;
  auto stored = [&] {
    std::string s;
    pc.settings->Read([&](const SettingsFields& f) { s = f.SyncBrain; });
    return s;
  };
  pc.app->OnLiveReport(livetest::report(1, 1, 90, 0, "moved"));
  ASSERT_THAT(stored(), ::testing::StartsWith("{\"v\":3"));
  pc.settings->Set([](SettingsFields& f) { f.SyncBrain = "kept"; });
  pc.after(29999);
  pc.app->OnLiveReport(livetest::report(1, 1, 90, 0, "moved"));
  EXPECT_EQ(stored(), "kept");
  pc.app->leaveParty("the test leaves");
  EXPECT_THAT(stored(), ::testing::StartsWith("{\"v\":3"));
}

}  // namespace standin_test
}  // namespace palimbrosa::app::playtest
