// The sound-path watch: the first reading of a party and a move of the default output on a real
// sound server, a hold by hand that stays with its speaker, one read in flight and one queued,
// readings that change nothing (invalid, while the ear records, from an older party), and the
// short names of paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "soundpath_fixture.h"

namespace palimbrosa::app {
namespace soundpath_test {

using soundtest::kHeadset;
using soundtest::kHeadsetOut;
using soundtest::kSpeakers;
using soundtest::kSpeakersOut;
using soundtest::noteStarting;
using soundtest::nudgeOf;
using soundtest::output;
using soundtest::routesOf;
using soundtest::routesText;
using soundtest::ScriptedPC;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using volumetest::kMe;

const std::string kSpeakersSeen =
    "🔊 this PC's sound plays through Built-in Speakers [alsa_output.pc] (Speakers on HDAUDIO)";

std::vector<std::string> moreOf(const wire::Object& toast) {
  std::vector<std::string> out;
  if (const wire::List* l = wire::OptArray(&toast, "more"))
    for (const wire::Value& v : *l)
      out.push_back(v.text());
  return out;
}

TEST(SoundPath, AFirstReadingIsNamedAndTakesThePathsRememberedTune) {
  soundtest::SoundRig rig;
  soundtest::WatchEvery every(3600000);
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) {
    s.NudgeMs = 40;
    s.NudgePath = "hdmi-old";
    s.RouteNudge = {{kSpeakers, 120}};
  });
  p.app->Start();
  ASSERT_GT(p.host(false), 0);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));

  EXPECT_EQ(nudgeOf(*p.settings), 120);
  EXPECT_EQ(routesText(routesOf(*p.settings)), std::string(kSpeakers) + "=120;hdmi-old=40;");
  EXPECT_EQ(noteStarting(p, "SYNC", "sound path is"),
            "sound path is alsa_output.pc (the saved 40 ms was for hdmi-old): using its "
            "remembered 120 ms");
  EXPECT_EQ(wire::OptInt64(&p.page->named("nudge").back(), "ms", 0), 120);
  std::string path;
  p.settings->Read([&](const SettingsFields& s) { path = s.NudgePath; });
  EXPECT_EQ(path, kSpeakers);
}

TEST(SoundPath, AMemberMovedToANewBluetoothHeadsetSeedsItAndTellsTheHostOnce) {
  soundtest::SoundRig rig;
  soundtest::WatchEvery every(200);
  testing::Peer p(kMe, "Alice");
  p.app->Start();
  volumetest::ScriptedHost host;
  p.join(host.port());
  ASSERT_TRUE(host.welcome(kMe));
  ASSERT_TRUE(host.next("tune"));  // the answer to the welcome
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  // The speakers' tune is 30, 10 of it this song's trim.
  p.settings->Set([](SettingsFields& s) {
    s.NudgeMs = 30;
    s.SongTrimMs = 10;
  });
  p.app->timing().withTune([](anchorRun& a, tuneRun&) { a.trim = 10; });

  rig.use(kHeadset);
  ASSERT_TRUE(testing::eventually([&] { return !noteStarting(p, "SYNC", "sound moved").empty(); }));
  EXPECT_EQ(noteStarting(p, "SYNC", "sound moved"),
            "sound moved alsa_output.pc → bluez_sink.00_ (Travel Headset): nudge 20 → 240 ms, "
            "seeded — Bluetooth adds delay, the mic will measure it");
  EXPECT_EQ(nudgeOf(*p.settings), 240);
  EXPECT_EQ(routesText(routesOf(*p.settings)), std::string(kSpeakers) + "=20;");
  // The toast follows the record line.
  ASSERT_TRUE(testing::eventually([&] { return !p.page->named("toastKey").empty(); }));
  const wire::Object toast = p.page->named("toastKey").back();
  EXPECT_EQ(wire::OptString(&toast, "key", ""), "SOUND_MOVED_BT_PC");
  EXPECT_EQ(wire::OptString(&toast, "name", ""), "Travel Headset");
  EXPECT_TRUE(moreOf(toast).empty());

  std::optional<wire::Object> moved = host.next("tune");
  ASSERT_TRUE(moved);
  EXPECT_EQ(wire::OptInt(&*moved, "pm", 0), 1);
  EXPECT_EQ(wire::OptInt64(&*moved, "nu", 0), 240);
  // Only the first line after the move says so.
  p.app->timing().sendOwnTune();
  std::optional<wire::Object> next = host.next("tune");
  ASSERT_TRUE(next);
  EXPECT_EQ(wire::OptInt(&*next, "pm", 0), 0);
}

TEST(SoundPath, AHoldByHandStaysWithTheSpeakerItWasGivenOn) {
  soundtest::SoundRig rig;
  soundtest::WatchEvery every(200);
  testing::Peer p(kMe, "Alice");
  p.app->Start();
  ASSERT_GT(p.host(false), 0);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  p.app->timing().applyTune(50, TuneKind::person, "tuned by hand", true);
  p.app->setTuneLocked(true);
  auto held = [&] { return soundtest::tuneHeld(p); };
  ASSERT_TRUE(held());

  rig.use(kHeadset);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith("sound moved") == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  EXPECT_THAT(noteStarting(p, "SYNC", "sound moved"),
              HasSubstr("nudge 50 → 270 ms, seeded — Bluetooth adds delay, the mic will measure "
                        "it; anchor cleared; the hold given on alsa_output.pc is released — it was "
                        "about that speaker"));
  EXPECT_FALSE(held());
  EXPECT_FALSE(wire::OptBool(&p.page->named("ear").back(), "locked", true));
  EXPECT_THAT(moreOf(p.page->named("toastKey").back()), ElementsAre("SOUND_HOLD_OFF_PC"));

  // The headset is tuned by hand meanwhile; back on the speakers the hold comes back at 50.
  p.app->timing().applyTune(300, TuneKind::person, "tuned by hand", true);
  rig.use(kSpeakers);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith("sound moved") == 2; }));
  ASSERT_TRUE(testing::drained(*p.app));
  EXPECT_THAT(p.notes("SYNC"),
              ::testing::Contains(
                  "sound moved bluez_sink.00_ → alsa_output.pc (Built-in Speakers): nudge 300 → "
                  "50 ms, the hold given on this speaker; anchor cleared; the hold given on "
                  "alsa_output.pc is back with it"));
  EXPECT_EQ(nudgeOf(*p.settings), 50);
  EXPECT_TRUE(held());
  EXPECT_TRUE(wire::OptBool(&p.page->named("ear").back(), "locked", false));
  EXPECT_THAT(moreOf(p.page->named("toastKey").back()),
              ElementsAre("SOUND_HOLD_BACK_PC"));
  EXPECT_EQ(wire::OptString(&p.page->named("toastKey").back(), "key", ""), "SOUND_MOVED_PC");
}

TEST(SoundPath, OneReadInFlightAndOneMoreQueuedWhateverTheAsks) {
  ScriptedPC p;
  p.reader->gate(true);
  ASSERT_GT(p.host(false), 0);
  ASSERT_TRUE(testing::eventually([&] { return p.reader->reads() == 2; }));
  for (int i = 0; i < 3; i++)
    p.app->HandleMessage(R"({"m":"audioDevices"})");
  p.reader->gate(false);
  ASSERT_TRUE(testing::eventually(
      [&] { return p.reader->reads() == 3 && !p.app->timing().outReadInFlight(); }));
  ASSERT_TRUE(testing::drained(*p.app));
  ASSERT_TRUE(testing::drained(*p.app));
  EXPECT_EQ(p.reader->reads(), 3);
  EXPECT_EQ(p.linesWith(kSpeakersSeen), 1);
}

TEST(SoundPath, ReadingsThatChangeNothing) {
  ScriptedPC p;
  ASSERT_GT(p.host(false), 0);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  const size_t notes = p.notes("SYNC").size();

  // No device, or a reading without an id: not logged, not taken.
  p.reader->answer({kHeadset, "Travel Headset", 5, "BTHENUM", false, "bluetooth"});
  p.readNow();
  p.reader->answer(output("", "Nameless", 1, "USB"));
  p.readNow();
  EXPECT_EQ(p.notes("SYNC").size(), notes);

  // While the ear records, a new output is noted once and not taken; a headset that switched
  // back before the window ended is no move at all.
  const std::string earNote =
      "🎧 this PC's output reads Travel Headset [bluez_sink.00_] while its ear records (a "
      "Bluetooth headset's hands-free switch?) — not a move until the window is over";
  p.app->listening().setListenBusy(true);
  p.reader->answer(kHeadsetOut);
  p.readNow();
  p.readNow();
  EXPECT_EQ(p.linesWith(earNote), 1);
  p.reader->answer(kSpeakersOut);
  p.readNow();
  p.app->listening().setListenBusy(false);
  p.readNow();
  EXPECT_EQ(p.linesWith("sound moved"), 0);
  // Still on the headset once the window is over: the move is taken then.
  p.app->listening().setListenBusy(true);
  p.reader->answer(kHeadsetOut);
  p.readNow();
  p.app->listening().setListenBusy(false);
  EXPECT_EQ(p.linesWith("sound moved"), 0);
  p.readNow();
  EXPECT_EQ(p.linesWith("sound moved"), 1);

  // A read that answers after its party ended is dropped; the next party reads afresh.
  p.reader->answer(output("usb-dac", "USB DAC", 1, "USB"));
  p.reader->gate(true);
  const int before = p.reader->reads();
  p.app->HandleMessage(R"({"m":"audioDevices"})");
  ASSERT_TRUE(testing::eventually([&] { return p.reader->reads() > before; }));
  p.app->leaveParty("the test moves on");
  p.reader->answer(kSpeakersOut);
  ASSERT_GT(p.host(false), 0);
  p.reader->gate(false);
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 2; }));
  ASSERT_TRUE(testing::drained(*p.app));
  EXPECT_EQ(p.linesWith("USB DAC"), 0);
  EXPECT_EQ(p.linesWith("sound moved"), 1);
}

TEST(SoundPath, AMoveWhileThisPCHoldsTheDeckAndPlaysAsksTheRoomToBeHeardAgain) {
  ScriptedPC p;
  ASSERT_GT(p.host(false), 0);  // the host holds the deck
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  p.reader->answer(kHeadsetOut);
  p.readNow();
  EXPECT_TRUE(p.app->listening().campaignsAsked().empty());  // no song plays

  p.app->timing().applyIncoming(wire::YtState("dQw4w9WgXcQ", "Song", true, 0, p.clock.NowMs(), 4));
  p.reader->answer(kSpeakersOut);
  p.readNow();
  const std::vector<campaignAsk> asked = p.app->listening().campaignsAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].reason, "this PC's sound moved");
  EXPECT_EQ(asked[0].ms, 5000);
  EXPECT_FALSE(asked[0].manual || asked[0].asked);

  // However many are asked over a long party, the latest few are kept.
  for (int i = 0; i < 40; i++)
    p.app->listening().startCampaign(false, false, 0, "ask " + std::to_string(i));
  const std::vector<campaignAsk> kept = p.app->listening().campaignsAsked();
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.back().reason, "ask 39");
}

// A join puts the home tune first and only then starts the watch: the first reading finds this
// PC on the speakers and their remembered tune wins over a home tune made on another path.
TEST(SoundPath, AJoinStartsAtHomeBeforeTheWatchReads) {
  ScriptedPC p;
  p.settings->Set([](SettingsFields& s) {
    s.NudgeHomeSet = true;
    s.NudgeHome = 50;
    s.NudgeHomePath = "hdmi-old";
    s.RouteNudge = {{kSpeakers, 120}};
  });
  volumetest::ScriptedHost host;
  p.app->joinParty("127.0.0.1", host.port());
  ASSERT_TRUE(host.welcome(kMe));
  ASSERT_TRUE(testing::eventually([&] { return p.linesWith(kSpeakersSeen) == 1; }));
  ASSERT_TRUE(testing::drained(*p.app));
  EXPECT_EQ(nudgeOf(*p.settings), 120);
  std::vector<std::string> order;
  for (const std::string& l : p.rec->Tail(1000))
    for (const char* mark : {"a new party starts at", "joining 127.0.0.1", "sound plays through"})
      if (l.find(mark) != std::string::npos) order.push_back(mark);
  EXPECT_THAT(order, ElementsAre("a new party starts at", "joining 127.0.0.1",
                                 "sound plays through"));
}

TEST(SoundPath, ShortNamesOfPathsAndOutputs) {
  struct Case {
    std::string id, want;
  };
  for (const Case& c : std::vector<Case>{
           {"{0.0.0.00000000}.{a1b2c3d4-0e1f-4a5b-9c8d-112233445566}", "a1b2c3d4"},
           {"{0.0.0.00000000}.{a1b2c3}", "{0.0.0.0000000"},
           {"alsa_output.pci-0000_00_1f.3", "alsa_output.pc"},
           {"Kopfhörer-Ausgang-links", "Kopfhörer-Ausg"},
           {"short", "short"},
           {"", "?"},
       })
    EXPECT_EQ(shortRoute(c.id), c.want) << c.id;

  EXPECT_EQ(endpointLabel(output("x", "  ", 3, "")), "Headphones");
  EXPECT_EQ(outputFactsOf(output("x", "", 3, "")), " (Headphones on a bus it does not name)");
  EXPECT_EQ(outputFactsOf(kHeadsetOut), " (Headset on BTHENUM)");
}

}  // namespace soundpath_test
}  // namespace palimbrosa::app
