// Route tunes: a first reading takes the tune remembered for its path and files the one it
// leaves, and clears what was measured on another path; the desk's own row for this PC, where an
// unlock at the very value only takes the hold off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "soundpath_fixture.h"

namespace palimbrosa::app {
namespace routetune_test {

using soundtest::noteStarting;
using soundtest::nudgeOf;
using soundtest::routesOf;
using soundtest::routesText;
using ::testing::Contains;
using ::testing::IsEmpty;
using volumetest::kMe;

audioout::Output reading(const std::string& id) {
  return soundtest::output(id, "Speakers", 1, "HDAUDIO");
}

TEST(RouteTune, AFirstReadingTakesThePathsRememberedTune) {
  struct Case {
    std::string path;
    std::vector<RouteTune> routes;
    int64_t want;
    std::string note;
    std::string routesAfter;
  };
  const std::vector<Case> cases = {
      {"hdmi", {{"spk", 120}}, 120,
       "sound path is spk (the saved 40 ms was for hdmi): using its remembered 120 ms",
       "spk=120;hdmi=40;"},
      {"hdmi", {{"spk", 850}}, 800,
       "sound path is spk (the saved 40 ms was for hdmi): using its remembered 850 ms",
       "spk=850;hdmi=40;"},
      {"hdmi", {}, 40,
       "sound path is spk (the saved 40 ms was for hdmi): carried over, the mic will measure it",
       "hdmi=40;"},
      {"hdmi", {{"spk", 40}}, 40, "", "spk=40;hdmi=40;"},
      {"", {{"spk", 120}}, 40, "", "spk=120;"},
      {"spk", {}, 40, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + routesText(c.routes));
    testing::Peer p(kMe, "Alice");
    p.settings->Set([&](SettingsFields& s) {
      s.NudgeMs = 40;
      s.NudgePath = c.path;
      s.RouteNudge = c.routes;
    });
    p.app->timing().reconcileSoundPath(reading("spk"));
    EXPECT_EQ(nudgeOf(*p.settings), c.want);
    EXPECT_EQ(noteStarting(p, "SYNC", "sound path is"), c.note);
    EXPECT_EQ(routesText(routesOf(*p.settings)), c.routesAfter);
    EXPECT_EQ(p.page->count("nudge"), c.want != 40 ? 1u : 0u);
    std::string path;
    p.settings->Read([&](const SettingsFields& s) { path = s.NudgePath; });
    EXPECT_EQ(path, "spk");
  }
}

TEST(RouteTune, AFirstReadingClearsAVerdictAndAPersonsAnchorOfAnotherPath) {
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) {
    s.NudgeMs = 35;
    s.NudgePath = "spk";
    s.EarSet = true;
    s.EarNudgeMs = 35;
    s.EarPath = "hdmi";
  });
  // A person's anchor of 35 ms, given while the sound was on hdmi.
  auto anchorOnHdmi = [&] {
    p.app->timing().withTune([&](anchorRun& a, tuneRun&) {
      a.a.FollowManual(35, p.clock.NowMs(), "");
      a.a.SetPath(livesync::AnchorPathKey("hdmi"));
    });
  };
  anchorOnHdmi();
  p.app->timing().reconcileSoundPath(reading("spk"));
  EXPECT_THAT(p.notes("SYNC"),
              Contains("the ear's verdict (35 ms) was given on hdmi; the sound is on spk now — "
                       "verdict cleared, say 'sounds good' again once it settles"));
  // The ear's note says it all; the anchor goes without a line of its own.
  EXPECT_EQ(noteStarting(p, "SYNC", "🎛 the anchor"), "");
  bool earSet = true;
  p.settings->Read([&](const SettingsFields& s) { earSet = s.EarSet; });
  EXPECT_FALSE(earSet);
  p.app->timing().withTune([](anchorRun& a, tuneRun&) { EXPECT_FALSE(a.a.IsSet()); });
  EXPECT_FALSE(wire::OptBool(&p.page->named("ear").back(), "set", true));

  // Without a verdict, the anchor's own line.
  anchorOnHdmi();
  p.app->timing().reconcileSoundPath(reading("spk"));
  EXPECT_THAT(
      p.notes("SYNC"),
      Contains("🎛 the anchor (a person's 35 ms) was about hdmi; the sound is on spk now — "
               "cleared"));
}

TEST(RouteTune, TheDeskUnlockingAtTheHeldValueOnlyTakesTheHoldOff) {
  testing::Peer p(kMe, "Alice");
  ASSERT_GT(p.host(false), 0);  // the host holds the deck
  p.app->timing().applyTune(60, TuneKind::person, "tuned by hand", true);
  p.app->setTuneLocked(true);
  p.app->timing().withTune([](anchorRun&, tuneRun& t) {
    t.earSet = true;
    t.earNudge = 60;
  });
  p.settings->Set([](SettingsFields& s) {
    s.EarSet = true;
    s.EarNudgeMs = 60;
    s.EarPath = "spk";
  });
  const size_t nudges = p.page->count("nudge");

  p.app->deskOwnTune(60, false, true);
  EXPECT_EQ(nudgeOf(*p.settings), 60);
  EXPECT_EQ(p.page->count("nudge"), nudges);
  EXPECT_FALSE(soundtest::tuneHeld(p));
  bool earSet = true;
  p.settings->Read([&](const SettingsFields& s) { earSet = s.EarSet; });
  EXPECT_FALSE(earSet);
  p.app->timing().withTune([](anchorRun& a, tuneRun& t) {
    EXPECT_FALSE(a.a.IsSet());
    EXPECT_FALSE(t.earSet);
  });
  EXPECT_THAT(p.notes("HUMAN"),
              Contains("🔓 the desk took the hold off this PC (it stays at 60 ms) — not a verdict: "
                       "the rounds may move it again; the hold's own verdict at that number goes "
                       "with it"));
  EXPECT_EQ(wire::OptString(&p.page->named("toastKey").back(), "key", ""), "HOLD_OFF_DESK_PC");
  const wire::Object ear = p.page->named("ear").back();
  EXPECT_FALSE(wire::OptBool(&ear, "locked", true));
  EXPECT_FALSE(wire::OptBool(&ear, "set", true));
  // The deck holder looks again; with no song playing the rounds say why they cannot.
  const std::string noLook =
      "🔓 no round can look now (no song is playing) — the light stays as it was";
  EXPECT_EQ(p.linesWith(noLook), 1);
  EXPECT_TRUE(p.app->listening().campaignsAsked().empty());

  // Any other value is a person's move, held when the desk says so.
  p.app->deskOwnTune(75, true, true);
  EXPECT_EQ(nudgeOf(*p.settings), 75);
  EXPECT_TRUE(soundtest::tuneHeld(p));
  p.app->timing().withTune([](anchorRun& a, tuneRun&) {
    EXPECT_TRUE(a.a.IsHuman());
    EXPECT_EQ(a.a.Ms(), 75);
  });
  EXPECT_EQ(p.linesWith(noLook), 1);
  EXPECT_TRUE(p.app->listening().campaignsAsked().empty());
}

}  // namespace routetune_test
}  // namespace palimbrosa::app
