// The party's volume book on a member at its own level of 40: the welcome's volume is recorded,
// every change moves this PC's level along the curve, this PC's own level echoed back is kept,
// and a change meant for a party this PC has left does nothing; the deck's moves in the log.
#include <gtest/gtest.h>

#include <future>
#include <utility>
#include <vector>

#include "volume_fixture.h"

namespace palimbrosa::app {
namespace partyvolume_test {

using namespace volumetest;

// A member at 40 whose karaoke work queue runs, welcomed with the party's volume at 50.
struct Book : AppFixture {
  Book() : AppFixture(40) {
    app->Start();
    join(host.port());
    welcomed = host.welcome("pc-00000000000000bb", 50);
  }
  // The party's volume changes on the host's line; true once this PC has worked it in.
  bool hostSets(int pct) {
    // Counted before the line goes: a quick answer must not be taken for the count before it.
    const size_t n = page->named("volume").size();
    host.write({{"type", "volume"}, {"pct", pct}});
    return eventually([&] { return page->named("volume").size() > n; });
  }
  // (this PC's level, the party's) of every "volume" the page got.
  std::vector<std::pair<int64_t, int64_t>> volumes() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const wire::Object& o : page->named("volume"))
      out.emplace_back(wire::OptInt(&o, "pct", -1), wire::OptInt(&o, "party", -1));
    return out;
  }
  int level() const {
    int v = -1;
    settings->Read([&](const SettingsFields& s) { v = s.Volume; });
    return v;
  }
  ScriptedHost host;
  bool welcomed = false;
};

TEST(PartyVolumeBook, TheWelcomeRecordsTheVolumeAndEachChangeMovesThisPcsLevel) {
  Book f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(eventually([&] { return !f.volumes().empty(); }));
  EXPECT_EQ(f.linesWith("🔊 the party's volume is 50 % — this PC keeps its own level (40); the "
                        "master's presses move it from there"),
            1);
  EXPECT_EQ(f.volumes().back(), (std::pair<int64_t, int64_t>{40, 50}));
  EXPECT_EQ(f.level(), 40);

  ASSERT_TRUE(f.hostSets(57));
  EXPECT_EQ(f.volumes().back(), (std::pair<int64_t, int64_t>{57, 57}));
  EXPECT_EQ(f.linesWith("🔊 the party's volume 50 → 57 %: this PC 40 → 57 (+3.0 dB: 3 dB a 7 % "
                        "step)"),
            1);
  EXPECT_EQ(f.level(), 57);

  // This PC's level made the party's comes back within 10 s: it is this PC's own word, kept.
  f.app->partyVolumeFromRow(30);
  f.clock.Advance(9999);
  ASSERT_TRUE(f.hostSets(30));
  EXPECT_EQ(f.linesWith("🔊 the party's volume 57 → 30 %: this PC 57 → 57 (its own level was "
                        "made the party's)"),
            1);
  EXPECT_EQ(f.level(), 57);

  // After 10 s the same value is a move like any other.
  f.app->partyVolumeFromRow(40);
  f.clock.Advance(10000);
  ASSERT_TRUE(f.hostSets(40));
  EXPECT_EQ(f.linesWith("🔊 the party's volume 30 → 40 %: this PC 57 → 93 (+4.3 dB: 3 dB a 7 % "
                        "step)"),
            1);
  EXPECT_EQ(f.level(), 93);
  EXPECT_EQ(f.volumes().back(), (std::pair<int64_t, int64_t>{93, 40}));
}

// A change heard for the party this PC then left, still waiting on the work queue, finds another
// party (a new generation of the book) and does nothing.
TEST(PartyVolumeBook, AChangePostedBeforeLeavingDoesNothingAfter) {
  Book f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(eventually([&] { return !f.volumes().empty(); }));
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  f.app->post([gate] { gate.wait(); });
  f.app->OnVolume(70);
  // Leaving waits a moment for the blocked queue and then tears down on its own.
  f.app->leaveParty("the test left");
  ScriptedHost other;
  f.join(other.port());
  open.set_value();
  ASSERT_TRUE(testing::drained(*f.app));
  EXPECT_EQ(f.linesWith("→ 70 %"), 0);
  EXPECT_EQ(f.volumes().size(), 1u);
  EXPECT_EQ(f.level(), 40);
}

TEST(PartyVolumeBook, TheDecksMovesNameItsNewHolder) {
  Book f;
  ASSERT_TRUE(f.welcomed);
  ASSERT_TRUE(eventually([&] { return f.linesWith("welcome to") == 1; }));
  const std::string unlisted = "pc-00000000000000cc-and-more-than-24";
  f.app->OnDjChanged(kMe);
  f.app->OnDjChanged(kMe);  // no move
  f.app->OnDjChanged("pc-00000000000000bb");
  f.app->OnDjChanged(unlisted);
  f.app->OnDjChanged("");
  std::vector<std::string> moves = f.notesStarting("PARTY", "🎛 the deck");
  EXPECT_EQ(moves,
            (std::vector<std::string>{"🎛 the deck went to this PC", "🎛 the deck went to Bob",
                                      "🎛 the deck went to " + unlisted.substr(0, 24)}));
}

}  // namespace partyvolume_test
}  // namespace palimbrosa::app
