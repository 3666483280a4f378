// The tunes table as this PC shows it, the desk's notes and lines for other devices, the host's
// own moves of a device, and a refusal before the welcome, which knocks again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "peer.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace tunes_test {

using ::testing::Contains;
using volumetest::kMe;

constexpr const char* kBob = "pc-00000000000000bb";

TEST(Tunes, TheHostsOwnRowIsCurrentBeforeItEverToldItsTune) {
  testing::Peer p(kMe, "Alice");
  ASSERT_GT(p.host(false), 0);
  // Straight into the settings: the host's books have not heard of it.
  p.settings->Set([](SettingsFields& s) { s.NudgeMs = 120; });
  p.app->setTuneLocked(true);
  p.app->HandleMessage(R"({"m":"fine","ms":10})");
  p.app->OnTunesChanged();
  const wire::Object t = p.page->named("tunes").back();
  EXPECT_EQ(wire::Encode(t), R"({"f":{"pc-00000000000000aa":10},"m":"tunes","p":{},)"
                             R"("t":{"pc-00000000000000aa":[120,1]}})");
}

TEST(Tunes, AMembersTableReachesThePageAndTheHostsMovesAreOffered) {
  testing::Peer p(kMe, "Alice");
  p.app->OnTunes({{kBob, {40, 1}}, {kMe, {-20, 0}}});
  EXPECT_EQ(wire::Encode(p.page->named("tunes").back()),
            R"({"m":"tunes","t":{"pc-00000000000000aa":[-20,0],"pc-00000000000000bb":[40,1]}})");
  p.app->OnLeashExit(kBob, 40, 120);
  EXPECT_EQ(wire::Encode(p.page->named("deskAuto").back()),
            R"({"id":"pc-00000000000000bb","m":"deskAuto","nu":120,"was":40})");
}

TEST(Tunes, DeskMovesOfAnotherDeviceAreNotedAndSentToTheHost) {
  // A member holding the deck, welcomed by a scripted host that names Bob.
  volumetest::Welcomed m;
  ASSERT_TRUE(m.welcomed);
  ASSERT_TRUE(m.host.next("tune"));  // the welcome is taken: Bob's name is known
  m.app->OnTunes({{kBob, {100, 1}}});

  // The same ms without the hold only takes the hold off; the deck holder looks again after it.
  m.app->HandleMessage(R"({"m":"deskTune","id":"pc-00000000000000bb","ms":100,"lk":false})");
  std::optional<wire::Object> cmd = m.host.next("cmd_tune");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(wire::Encode(*cmd),
            R"({"id":"pc-00000000000000bb","lk":false,"nu":100,"type":"cmd_tune"})");
  const size_t looked = m.app->listening().campaignsAsked().size() +
                        static_cast<size_t>(m.linesWith("🔓 no round can look now"));
  EXPECT_EQ(looked, 1u);

  m.app->HandleMessage(R"({"m":"deskTune","id":"pc-00000000000000bb","ms":100,"lk":true})");
  ASSERT_TRUE(m.host.next("cmd_tune"));
  EXPECT_EQ(m.app->listening().campaignsAsked().size() +
                static_cast<size_t>(m.linesWith("🔓 no round can look now")),
            looked);
  EXPECT_THAT(m.notes("HUMAN"),
              ::testing::IsSupersetOf(
                  {"🔓 desk: asked to take the hold off Bob (at 100 ms; its tune says what it did)",
                   "🎚 desk: set Bob to 100 ms and locked it"}));
}

TEST(Tunes, TheDeskNoteSaysWhereTheSongIsCutToTenths) {
  testing::Peer p(kMe, "Alice");
  wire::PlaybackState s;
  s.VideoId = "dQw4w9WgXcQ";
  s.Playing = true;
  s.Seq = 1;
  s.PosMs = 60000;
  s.AnchorMs = p.app->timing().hostNowMs() - 5490;
  p.app->OnState(s);
  p.app->noteDeskTune("pc-x", -35, false);
  s.Seq = 2;
  s.AnchorMs = p.app->timing().hostNowMs() + 2000;
  p.app->OnState(s);
  p.app->noteDeskTune("pc-x", -35, false);
  EXPECT_THAT(p.notes("HUMAN"),
              ::testing::IsSupersetOf({"🎚 desk: set pc-x to -35 ms (65.4 s into the song)",
                                       "🎚 desk: set pc-x to -35 ms (before the song's start)"}));
}

TEST(Tunes, ARefusalBeforeTheWelcomeKnocksAgainAfterThreeAndAHalfSeconds) {
  testing::Peer m(kMe, "Alice");
  volumetest::ScriptedHost host;
  m.join(host.port());
  ASSERT_TRUE(host.accept());
  host.write({{"type", "deny"}, {"reason", "The party is full."}});
  ASSERT_TRUE(testing::eventually([&] { return m.page->count("denied") > 0; }));
  EXPECT_EQ(wire::OptString(&m.page->named("denied").back(), "reason", ""), "The party is full.");
  EXPECT_THAT(m.notes("PARTY"), Contains("denied: The party is full."));

  m.clock.Advance(3500);
  ASSERT_TRUE(testing::eventually([&] {
    return m.linesWith(
               "🔁 the host refused this PC (The party is full.) — knocking again (1 of "
               "4)") == 1;
  }));
  m.clock.Advance(1500);
  EXPECT_TRUE(host.accept()) << "no second knock";
}

}  // namespace tunes_test
}  // namespace palimbrosa::app
