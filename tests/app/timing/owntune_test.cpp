// This PC's own tune: the one door (clamp, refusals while held, the leash), the anchor across
// parties and restarts, proposals told to the host, the home tune and the audio-path seed, the
// by-ear hold, and the fine tune's one tell per run of clicks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/timing/timing.h"
#include "peer.h"
#include "tempdir.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace owntune_test {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::nudgeOf;
using volumetest::kMe;

std::vector<int64_t> msOf(const std::vector<wire::Object>& msgs, const char* key = "ms") {
  std::vector<int64_t> out;
  for (const wire::Object& o : msgs)
    out.push_back(wire::OptInt64(&o, key, -99999));
  return out;
}

// A person's anchor at ms with a proposal of want: three agreeing wishes beyond the leash.
void propose(anchorRun& anc, int64_t ms, int64_t want, int64_t now) {
  anc.a.FollowManual(ms, now, "");
  for (int i = 0; i < 3; i++)
    anc.a.NoteClamped(want, now, "");
}

// A member of a party whose host's end the test plays.
struct Member : volumetest::Welcomed {
  Member() {
    // The welcome's own (empty) state comes once the welcome is taken.
    testing::eventually([&] { return page->count("state") > 0; });
    // The welcome is answered with this PC's tune.
    EXPECT_EQ(wire::Encode(nextTune()), R"({"lk":false,"nu":0,"type":"tune"})");
  }
  // The next "tune" line this member sent.
  wire::Object nextTune() {
    std::optional<wire::Object> t = host.next("tune");
    EXPECT_TRUE(t) << "no tune line";
    return t ? *t : wire::Object{};
  }
};

TEST(OwnTune, TheDoorClampsAndRefusesAutomaticMovesWhileHeld) {
  testing::Peer p(kMe, "Alice");
  p.app->HandleMessage(R"({"m":"tune","ms":5000})");
  EXPECT_EQ(nudgeOf(*p.settings), 800);
  p.app->HandleMessage(R"({"m":"tune","ms":-5000,"byHand":true})");
  EXPECT_EQ(nudgeOf(*p.settings), -800);

  p.app->HandleMessage(R"({"m":"lockTune","on":true})");
  const size_t nudges = p.page->count("nudge");
  for (int i = 0; i < 11; i++)
    p.app->HandleMessage(R"({"m":"tune","ms":100,"byHand":false})");
  EXPECT_EQ(nudgeOf(*p.settings), -800);
  EXPECT_EQ(p.page->count("nudge"), nudges);
  EXPECT_EQ(p.notesStarting("SYNC", "🔒 held by hand"),
            (std::vector<std::string>{
                "🔒 held by hand — refused an automatic move to +100 ms (tuned by hand); 1 "
                "refused so far",
                "🔒 held by hand — refused an automatic move to +100 ms (tuned by hand); 10 "
                "refused so far"}));
  // A person's move is applied all the same.
  p.app->HandleMessage(R"({"m":"tune","ms":100,"byHand":true})");
  EXPECT_EQ(nudgeOf(*p.settings), 100);
  EXPECT_EQ(msOf(p.page->named("nudge")).back(), 100);
  EXPECT_THAT(p.notes("HUMAN"), Contains("this PC set to +100 ms (tuned by hand)"));
}

TEST(OwnTune, TheLeashHoldsAutomaticMovesAndAPersonsMoveMakesTheAnchor) {
  testing::Peer p(kMe, "Alice");
  // A person's move to the value already in force: no tune change, but the anchor is theirs.
  p.app->HandleMessage(R"({"m":"tune","ms":0,"byHand":true})");
  std::string stored;
  bool owned = false;
  p.settings->Read([&](const SettingsFields& s) {
    stored = s.SyncAnchor;
    owned = s.NudgeOwned;
  });
  EXPECT_EQ(stored, R"({"set":true,"ms":0,"n":0,"t":"","p":""})");
  EXPECT_TRUE(owned);
  EXPECT_EQ(p.page->count("nudge"), 0u);

  // Outside the leash already, an automatic move away from the anchor gets no room at all.
  p.settings->Set([](SettingsFields& s) { s.NudgeMs = 200; });
  p.app->timing().applyTune(300, TuneKind::automatic, "this PC's audio path", false);
  EXPECT_EQ(nudgeOf(*p.settings), 200);
  EXPECT_EQ(p.page->count("nudge"), 0u);
  EXPECT_EQ(p.linesWith("this PC set to"), 0);
  // Toward it, the whole way asked; from inside, only to the leash's edge.
  p.app->timing().applyTune(150, TuneKind::automatic, "a round", false);
  EXPECT_EQ(nudgeOf(*p.settings), 150);
  p.settings->Set([](SettingsFields& s) { s.NudgeMs = 0; });
  p.app->timing().applyTune(400, TuneKind::automatic, "this PC's audio path", false);
  EXPECT_EQ(nudgeOf(*p.settings), 90);
  // A placed move ignores the leash.
  p.app->timing().applyTune(400, TuneKind::placed, "this PC's own tune", false);
  EXPECT_EQ(nudgeOf(*p.settings), 400);
}

TEST(OwnTune, SoundsRightCountsConfirmationsWithin90Ms) {
  struct Case {
    int64_t first, second;
    int32_t confirms;
  } cases[] = {{0, 80, 2}, {0, 90, 2}, {0, 100, 1}, {50, -50, 1}};
  for (Case c : cases) {
    testing::Peer p(kMe, "Alice");
    p.app->timing().anchorConfirm(c.first);
    p.app->timing().anchorConfirm(c.second);
    int32_t n = 0;
    p.app->timing().withTune([&](anchorRun& anc, tuneRun&) { n = anc.a.Confirms(); });
    EXPECT_EQ(n, c.confirms) << c.first << " then " << c.second;
  }
}

TEST(OwnTune, TheStoredAnchorWinsOverTheOlderEarForm) {
  struct Case {
    std::string stored;
    bool human, carried;
    int64_t ms;
    int32_t confirms;
    std::string path;
  } cases[] = {
      {R"({"set":true,"ms":35,"n":2,"t":"","p":"hdmi"})", true, true, 35, 2, "hdmi"},
      {"", true, true, 120, 1, "bt \"speaker\""},
  };
  for (const Case& c : cases) {
    auto settings = std::make_shared<Settings>();
    settings->Set([&](SettingsFields& s) {
      s.SyncAnchor = c.stored;
      s.EarSet = true;
      s.EarNudgeMs = 120;
      s.EarPath = "bt \"speaker\"";
    });
    std::unique_ptr<App> app = App::New(settings, Recorder::NewRecorder("", 100), "6.65.1", "t");
    app->timing().withTune([&](anchorRun& anc, tuneRun&) {
      EXPECT_EQ(anc.a.IsHuman(), c.human) << c.stored;
      EXPECT_EQ(anc.a.IsCarried(), c.carried) << c.stored;
      EXPECT_EQ(anc.a.Ms(), c.ms) << c.stored;
      EXPECT_EQ(anc.a.Confirms(), c.confirms) << c.stored;
      EXPECT_EQ(anc.a.Path(), c.path) << c.stored;
      EXPECT_EQ(anc.a.Track(), "") << c.stored;
    });
  }
}

TEST(OwnTune, AMemberTellsItsTuneWithALiveProposalOnly) {
  Member m;
  ASSERT_TRUE(m.welcomed);
  m.app->HandleMessage(R"({"m":"fine","ms":10})");
  // A proposal beyond the tune's range is never told.
  m.app->timing().withTune(
      [&](anchorRun& anc, tuneRun&) { propose(anc, 700, 850, m.clock.NowMs()); });
  m.app->timing().sendOwnTune();
  wire::Object line = m.nextTune();
  EXPECT_EQ(wire::Encode(line), R"({"fn":10,"lk":false,"nu":0,"type":"tune"})");

  m.app->timing().withTune(
      [&](anchorRun& anc, tuneRun&) { propose(anc, 0, 200, m.clock.NowMs()); });
  m.app->timing().saveAnchor();  // a changed proposal is told with the save
  line = m.nextTune();
  EXPECT_EQ(wire::Encode(line), R"({"fn":10,"lk":false,"nu":0,"pp":200,"type":"tune"})");
  EXPECT_EQ(m.app->HostOwnProposalMs().ms, 200);

  // A proposal older than its life is told as none.
  m.clock.Advance(600001);
  m.app->timing().sendOwnTune();
  line = m.nextTune();
  EXPECT_FALSE(line.contains("pp")) << wire::Encode(line);
  EXPECT_FALSE(m.app->HostOwnProposalMs().known);
}

TEST(OwnTune, TheLapseTimerTellsTheEndOfAProposal) {
  Member m;
  ASSERT_TRUE(m.welcomed);
  m.app->timing().withTune(
      [&](anchorRun& anc, tuneRun&) { propose(anc, 0, 200, m.clock.NowMs()); });
  m.app->timing().saveAnchor();
  const wire::Object told = m.nextTune();
  EXPECT_EQ(wire::OptInt64(&told, "pp", 0), 200);
  // A round's correction arms the timer with the lock held.
  m.app->timing().withTune([&](anchorRun&, tuneRun&) { m.app->timing().armProposalLapseLocked(); });
  m.after(600999);
  m.app->setTuneLocked(true);  // marker: the timer has not fired yet
  m.after(1);
  m.app->setTuneLocked(false);  // marker: after the timer's line
  std::vector<bool> held;
  for (int i = 0; i < 3; i++) {
    wire::Object line = m.nextTune();
    EXPECT_FALSE(line.contains("pp")) << wire::Encode(line);
    held.push_back(wire::OptBool(&line, "lk", false));
  }
  EXPECT_EQ(held, (std::vector<bool>{true, true, false}));
}

TEST(OwnTune, LeavingThePartyTakesTheSongsTrimOff) {
  Member m;
  ASSERT_TRUE(m.welcomed);
  m.settings->Set([](SettingsFields& s) {
    s.NudgeMs = 50;
    s.SongTrimMs = 30;
  });
  m.app->timing().withTune([](anchorRun& anc, tuneRun&) { anc.trim = 30; });
  m.app->leaveParty("test");
  int64_t trim = -1;
  m.settings->Read([&](const SettingsFields& s) { trim = s.SongTrimMs; });
  EXPECT_EQ(nudgeOf(*m.settings), 20);
  EXPECT_EQ(trim, 0);
  EXPECT_EQ(msOf(m.page->named("nudge")).back(), 20);
  EXPECT_THAT(m.notes("SYNC"),
              Contains("🎚 the party is over: the song's trim (+30 ms) goes with "
                       "it — this PC is back at +20 ms"));
  EXPECT_EQ(wire::Encode(m.page->named("deskProps").back()), R"({"m":"deskProps","p":{}})");
}

// ---- the home tune, the audio-path seed and the by-ear hold ----

TEST(HomeTune, TheAudioPathSeedsTheTuneUntilSomebodySetsIt) {
  testing::Peer p(kMe, "Alice");
  auto path = [&](int64_t ms) {
    p.app->HandleMessage(R"({"m":"audioPath","why":"new output","ms":)" + std::to_string(ms) + "}");
  };
  path(12);  // seeds 0, which it already is
  EXPECT_EQ(p.page->count("audioPath"), 0u);
  EXPECT_EQ(nudgeOf(*p.settings), 0);
  path(900);
  EXPECT_EQ(nudgeOf(*p.settings), 400);
  EXPECT_EQ(wire::Encode(p.page->named("audioPath").back()),
            R"({"m":"audioPath","ms":900,"seed":400,"seeded":true})");

  p.settings->Set([](SettingsFields& s) { s.NudgeMs = s.NudgeSeed = s.AudioPathMs = 180; });
  const size_t shown = p.page->count("audioPath");
  path(190);  // 10 ms from the seed: stored only
  EXPECT_EQ(p.page->count("audioPath"), shown);
  EXPECT_EQ(nudgeOf(*p.settings), 180);
  path(196);
  EXPECT_EQ(nudgeOf(*p.settings), 196);
  EXPECT_THAT(p.notes("SYNC"), Contains("🔊 this PC's audio path is now 196 ms (was 190, new "
                                        "output) — starting there instead"));

  p.app->HandleMessage(R"({"m":"tune","ms":30})");
  path(250);
  EXPECT_EQ(nudgeOf(*p.settings), 30);
  EXPECT_EQ(wire::Encode(p.page->named("audioPath").back()),
            R"({"m":"audioPath","ms":250,"seeded":false})");
}

TEST(HomeTune, ANewPartyStartsAtHome) {
  testing::Peer p(kMe, "Alice");
  p.settings->Set([](SettingsFields& s) {
    s.NudgeHome = 120;
    s.NudgeHomeSet = true;
    s.NudgeMs = 40;
  });
  p.app->timing().startAtHome();
  EXPECT_EQ(nudgeOf(*p.settings), 120);
  EXPECT_THAT(p.notes("SYNC"), Contains("🎚 a new party starts at this PC's own tune, +120 ms "
                                        "(the last party left it at +40 ms)"));
  // The person's home value starts the party as the app's own anchor.
  p.app->timing().withTune([](anchorRun& anc, tuneRun&) {
    EXPECT_TRUE(anc.a.IsSet());
    EXPECT_FALSE(anc.a.IsHuman());
    EXPECT_EQ(anc.a.Ms(), 120);
  });
}

TEST(HomeTune, HoldingAndRestoringByEar) {
  testing::Peer p(kMe, "Alice");
  p.app->HandleMessage(R"({"m":"holdByEar"})");
  EXPECT_EQ(pagewords::shown(p.page->named("toast").back()), "Play something first.");
  p.app->HandleMessage(R"({"m":"restoreByEar"})");
  EXPECT_EQ(pagewords::shown(p.page->named("toast").back()), "Nothing to go back to yet.");

  p.app->timing().applyIncoming(wire::YtState("dQw4w9WgXcQ", "Song", true, 0, p.clock.NowMs(), 3));
  p.app->HandleMessage(R"({"m":"tune","ms":60})");
  p.app->HandleMessage(R"({"m":"holdByEar"})");
  EXPECT_EQ(wire::Encode(p.page->named("ear").back()),
            R"({"locked":true,"m":"ear","ms":60,"set":true})");
  bool earSet = false;
  int64_t home = 0;
  p.settings->Read([&](const SettingsFields& s) {
    earSet = s.EarSet;
    home = s.NudgeHome;
  });
  EXPECT_TRUE(earSet);
  EXPECT_EQ(home, 60);

  p.clock.Advance(70000);  // the hold has run out
  p.app->HandleMessage(R"({"m":"restoreByEar"})");
  EXPECT_EQ(pagewords::shown(p.page->named("toast").back()), "Already where you left it.");
  int64_t until = 0;
  p.app->timing().withTiming([&](clockRun& c) { until = c.earHoldUntil; });
  EXPECT_EQ(until, p.clock.NowMs() + 60000);

  p.app->HandleMessage(R"({"m":"tune","ms":85})");
  p.app->HandleMessage(R"({"m":"restoreByEar"})");
  EXPECT_EQ(pagewords::shown(p.page->named("toast").back()), "Back to how it sounded (-25 ms).");
  EXPECT_EQ(nudgeOf(*p.settings), 60);
}

// ---- the fine tune by ear ----

TEST(FineTune, RoundsToFiveWithinTwenty) {
  testing::Peer p(kMe, "Alice");
  struct Case {
    int64_t in, out;
  } cases[] = {{7, 5}, {8, 10}, {-3, -5}, {100, 20}, {2, 0}, {-18, -20}};
  for (Case c : cases) {
    p.app->HandleMessage(R"({"m":"fine","ms":)" + std::to_string(c.in) + "}");
    EXPECT_EQ(msOf(p.page->named("fine")).back(), c.out) << c.in;
  }
}

TEST(FineTune, ARunOfClicksIsToldOnce) {
  Member m;
  ASSERT_TRUE(m.welcomed);
  for (int64_t v : {5, 10, 15, 20, -5}) {
    m.app->HandleMessage(R"({"m":"fine","ms":)" + std::to_string(v) + "}");
    m.after(100);
  }
  m.after(199);                 // 299 ms after the last click
  m.app->setTuneLocked(true);   // marker 1
  m.after(1);                   // the one tell
  m.app->setTuneLocked(false);  // marker 2
  std::vector<std::string> lines;
  for (int i = 0; i < 3; i++)
    lines.push_back(wire::Encode(m.nextTune()));
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"fn":-5,"lk":true,"nu":0,"type":"tune"})",
                                             R"({"fn":-5,"lk":true,"nu":0,"type":"tune"})",
                                             R"({"fn":-5,"lk":false,"nu":0,"type":"tune"})"}));
  // The same value again tells nobody and notes nothing.
  const int said = m.linesWith("🎧 by ear");
  m.app->HandleMessage(R"({"m":"fine","ms":-5})");
  m.after(300);
  m.app->setTuneLocked(true);
  EXPECT_EQ(wire::Encode(m.nextTune()), R"({"fn":-5,"lk":true,"nu":0,"type":"tune"})");
  EXPECT_EQ(m.linesWith("🎧 by ear"), said);
  EXPECT_EQ(msOf(m.page->named("fine")).back(), -5);
}

}  // namespace owntune_test
}  // namespace palimbrosa::app
