// The deck holder's volume: the keys and the slider move the party's volume in whole steps,
// building on this PC's own unechoed word; nothing moves outside the gate; a hosting PC starts
// the party at its own level.
#include <gtest/gtest.h>

#include "app/party/party.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace volume_test {

using namespace volumetest;

int64_t pctOf(const std::optional<wire::Object>& line) {
  return line ? wire::OptInt(&*line, "pct", -1) : -1;
}

TEST(VolumeKeys, AMemberDeckHolderStepsFromItsOwnWordUntilThePartyEchoes) {
  AppFixture f(60);
  f.app->Start();  // the party's echo is worked in on the karaoke work queue
  ScriptedHost host;
  f.join(host.port());
  ASSERT_TRUE(host.welcome(kMe));
  ASSERT_TRUE(eventually([&] { return f.app->partyFacet().VolumeKey(true); }));
  ASSERT_FALSE(f.page->named("volKey").empty());
  EXPECT_EQ(wire::OptInt(&f.page->named("volKey").back(), "dir", 0), 1);

  // Two presses before any echo: 60 → 65 → 70, one log line for the burst.
  f.app->volumeStep(1);
  f.clock.Advance(200);
  f.app->volumeStep(1);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 65);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 70);
  EXPECT_EQ(f.linesWith("🔊 the master's volume keys move the party's volume (from 60 %)"), 1);

  // Steps of other sizes and levels off the scale do nothing; the next real step shows it.
  f.app->volumeStep(2);
  f.app->volumeStep(0);
  f.app->volumeTo(101);
  f.app->volumeTo(-1);
  f.app->volumeStep(-1);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 65);

  // A word nobody echoed for 10 s no longer counts: the step starts from this PC's level again,
  // and after a pause the keys log again.
  f.clock.Advance(10001);
  f.app->volumeStep(1);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 65);
  EXPECT_EQ(f.linesWith("🔊 the master's volume keys move the party's volume (from 60 %)"), 2);

  // The party's echo becomes the base.
  host.write({{"type", "volume"}, {"pct", 65}});
  ASSERT_TRUE(eventually([&] {
    auto views = f.page->named("party");
    return !views.empty() && wire::OptInt(&views.back(), "partyVol", -1) == 65;
  }));
  f.clock.Advance(10001);
  f.app->volumeStep(1);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 70);

  // The slider sends its level as it is.
  f.app->volumeTo(33);
  EXPECT_EQ(pctOf(host.next("cmd_volume")), 33);
}

TEST(VolumeKeys, OutsideTheGateNothingMoves) {
  struct Case {
    const char* what;
    std::function<void(AppFixture&)> setUp;
  };
  const std::vector<Case> cases = {
      {"in no party", [](AppFixture&) {}},
      {"keys given back to this PC",
       [](AppFixture& f) {
         f.host(true);
         f.app->setVolKeys(false);
       }},
      {"the deck elsewhere",
       [](AppFixture& f) {
         f.host(false);
         f.app->OnDjChanged("pc-00000000000000bb");
         f.app->partyFacet().pushParty();
       }},
  };
  for (const Case& c : cases) {
    AppFixture f(60);
    c.setUp(f);
    const size_t views = f.page->named("party").size();
    EXPECT_FALSE(f.app->partyFacet().VolumeKey(true)) << c.what;
    EXPECT_TRUE(f.page->named("volKey").empty()) << c.what;
    f.app->volumeStep(1);
    f.app->volumeTo(40);
    EXPECT_EQ(f.linesWith("move the party's volume (from"), 0) << c.what;
    EXPECT_EQ(f.linesWith("made the party's"), 0) << c.what;
    // A move of the host's volume would have pushed the party view again.
    EXPECT_EQ(f.page->named("party").size(), views) << c.what;
  }
}

TEST(VolumeKeys, TheSwitchSaysWhoseVolumeTheKeysMove) {
  AppFixture f(60);
  f.app->setVolKeys(false);
  f.app->setVolKeys(true);
  EXPECT_EQ(f.linesWith("🔊 the volume keys are this PC's own"), 1);
  EXPECT_EQ(f.linesWith("🔊 the volume keys move the party's volume"), 1);
  bool off = true;
  f.settings->Read([&](const SettingsFields& s) { off = s.VolKeysOff; });
  EXPECT_FALSE(off);
  auto views = f.page->named("party");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].at("volKeys").asBool());
  EXPECT_TRUE(views[1].at("volKeys").asBool());
}

// A member of a real host, handed the deck, moves the party's volume through "cmd_volume"; the
// host's note shows where the party's volume started.
TEST(PartyVolume, AHostStartsAtItsOwnLevelAndTheMembersSliderMovesIt) {
  for (auto [own, start] : {std::pair{80, 80}, std::pair{130, 100}}) {
    AppFixture hostPc(own, kMe, "Alice");
    const int port = hostPc.host(false);
    EXPECT_EQ(hostPc.linesWith("🔊 the party's volume starts at this PC's own level, " +
                               std::to_string(start) + " %"),
              1);
    auto views = hostPc.page->named("party");
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(wire::OptInt(&views.back(), "partyVol", -1), start);

    AppFixture member(50, "pc-00000000000000bb", "Bob");
    member.join(port);
    ASSERT_TRUE(eventually([&] {
      auto now = hostPc.page->named("party");
      return now.back().at("members").list().size() == 2;
    })) << own;
    hostPc.app->hostHandDeck("pc-00000000000000bb");
    ASSERT_TRUE(eventually([&] {
      member.app->partyFacet().pushParty();
      return member.app->partyFacet().VolumeKey(true);
    })) << own;

    // The member's party has no volume it heard yet: its level is made the party's first.
    member.app->volumeTo(45);
    EXPECT_EQ(member.linesWith("🔊 this PC's volume made the party's: 45 % (every device moves by "
                               "the change)"),
              1);
    EXPECT_TRUE(eventually([&] {
      return hostPc.linesWith("🔊 CMD_VOLUME from the master (Bob): the party's volume " +
                              std::to_string(start) + " → 45 %") == 1;
    })) << own;
  }
}

TEST(PartyVolume, TheHostsOwnKeysSetItsVolumeAndTellThePage) {
  AppFixture f(60);
  f.app->Start();  // the host's word on its volume is worked in on the karaoke work queue
  f.host(true);
  ASSERT_TRUE(f.app->partyFacet().VolumeKey(false));
  f.app->volumeStep(-1);
  f.app->volumeStep(-1);
  ASSERT_TRUE(testing::drained(*f.app));
  auto views = f.page->named("party");
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(wire::OptInt(&views.back(), "partyVol", -1), 50);
  EXPECT_EQ(f.linesWith("(from 60 %)"), 1);
  EXPECT_EQ(f.linesWith("🔊 this PC's volume control moves the party's volume"), 0);
  f.clock.Advance(3001);
  f.app->volumeTo(100);
  ASSERT_TRUE(testing::drained(*f.app));
  EXPECT_EQ(f.linesWith("🔊 this PC's volume control moves the party's volume (from 50 %)"), 1);
  EXPECT_EQ(wire::OptInt(&f.page->named("party").back(), "partyVol", -1), 100);
}

}  // namespace volume_test
}  // namespace palimbrosa::app
