// Song trims and the start carry: each new song takes the last song's trim off, the start
// errors of one kind pile up into a run, and a run of three or more against the window's
// reference carries half its median into the next song of that kind, with a worded note.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/timing/timing.h"
#include "peer.h"
#include "tempdir.h"
#include "volume_fixture.h"

namespace palimbrosa::app {
namespace trims_test {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using volumetest::kMe;

constexpr const char* kBob = "pc-00000000000000bb";  // named Bob in the welcome
constexpr const char* kStranger = "pc-aaaaaaaaaaaaaaaa";

struct Songs : volumetest::Welcomed {
  Songs() {
    testing::eventually([&] { return page->count("state") > 0; });
  }
  int64_t nudge() { return testing::nudgeOf(*settings); }
  // A new song of that id starts playing now, its listening window announced by ref.
  void song(const std::string& id, const std::string& ref = kBob) {
    app->timing().applyIncoming(wire::YtState(id, "Song " + id, true, 0, clock.NowMs(), ++seq));
    app->timing().anchorNoteWindow(clock.NowMs(), 8000, ref);
  }
  // A round at this song's start corrected the tune by ms, against ref: the trim takes it.
  void heard(int64_t ms, const std::string& ref = kBob) {
    app->timing().withTune([&](anchorRun& anc, tuneRun&) {
      anc.trim += ms;
      anc.trimHeard = true;
      anc.trimRef = ref;
    });
    settings->Set([&](SettingsFields& s) {
      s.NudgeMs += ms;
      s.SongTrimMs += ms;
    });
  }
  // Songs whose starts needed these corrections, then the next one.
  void run(const std::vector<int64_t>& errs, const std::string& ref = kBob) {
    for (int64_t e : errs) {
      song("song" + std::to_string(++n));
      heard(e, ref);
    }
  }
  std::vector<std::string> sync(const std::string& start) { return notesStarting("SYNC", start); }
  int64_t seq = 0;
  int n = 0;
};

static int64_t msOfLast(Songs& f) {
  return wire::OptInt64(&f.page->named("nudge").back(), "ms", -99999);
}

TEST(SongTrims, ARunOfLateStartsCarriesHalfItsMedianIntoTheNextSong) {
  Songs f;
  ASSERT_TRUE(f.welcomed);
  f.run({30, 45, 40});
  f.song("next");
  EXPECT_EQ(f.nudge(), 20);
  int64_t trim = 0;
  f.settings->Read([&](const SettingsFields& s) { trim = s.SongTrimMs; });
  EXPECT_EQ(trim, 20);
  EXPECT_EQ(msOfLast(f), 20);
  EXPECT_THAT(f.sync("🎚 a start error"),
              Contains("🎚 a start error song after song: this PC's last 3 YouTube song starts "
                       "were read late (the rounds moved it ahead) — the rounds' start "
                       "corrections +30, +45, +40 ms, each taken off at the next song. A "
                       "start-lead question, not the handset tune (the player has not reported a "
                       "start yet)"));
  EXPECT_THAT(f.sync("🎚 this YouTube song"),
              ElementsAre("🎚 this YouTube song starts with a carried trim of +20 ms: this PC's "
                          "last 3 YouTube song starts were read late (the rounds moved it ahead) "
                          "against Bob (+30, +45, +40 ms) — half their median; this PC at +20 ms "
                          "(its handset tune +0), and the trim goes with the song like any other"));
  // The carried trim comes off at the next song, which carries again from the same run.
  f.song("after");
  EXPECT_THAT(
      f.sync("🎚 new song"),
      Contains("🎚 new song: the last song's trim (+20 ms: +20 carried in at its start, +0 "
               "the rounds' corrections) went with it — this PC is back at its handset "
               "tune, +0 ms (was +20)"));
}

TEST(SongTrims, WhatBreaksOrBoundsARun) {
  {  // Half the median under 20: nothing carried, no carry note.
    Songs f;
    f.run({30, 35, 36});
    f.song("next");
    EXPECT_EQ(f.nudge(), 0);
    EXPECT_THAT(f.sync("🎚 this YouTube song"), ::testing::IsEmpty());
    EXPECT_THAT(f.sync("🎚 no start trim"), ::testing::IsEmpty());
  }
  {  // A start error of the other sign restarts the run; a song needing none empties it.
    Songs f;
    f.run({30, 45, -20});
    f.song("next");
    std::vector<int64_t> errs;
    f.app->timing().withTune([&](anchorRun& anc, tuneRun&) { errs = anc.kinds["youtube"].errs; });
    EXPECT_THAT(errs, ElementsAre(-20));
    f.heard(0);
    f.song("then");
    f.app->timing().withTune([&](anchorRun& anc, tuneRun&) { errs = anc.kinds["youtube"].errs; });
    EXPECT_THAT(errs, ::testing::IsEmpty());
  }
  {  // A wanted carry past the bound is held to it, and the note says both.
    Songs f;
    f.run({600, 600, 600});
    f.song("next");
    EXPECT_EQ(f.nudge(), 200);
    ASSERT_EQ(f.sync("🎚 this YouTube song").size(), 1u);
    EXPECT_THAT(f.sync("🎚 this YouTube song")[0],
                HasSubstr("— half their median (+300 ms), at most 200 ms either way; this PC at "
                          "+200 ms"));
  }
  {  // A song of another kind starts from the handset tune.
    Songs f;
    f.run({30, 45, 40});
    f.song("next");
    f.app->timing().applyIncoming(
        wire::YtState("sc:123", "Other", true, 0, f.clock.NowMs(), ++f.seq));
    EXPECT_EQ(f.nudge(), 0);
    EXPECT_THAT(f.sync("🎚 a SoundCloud"),
                ElementsAre("🎚 a SoundCloud song starts from the handset tune, +0 ms — the "
                            "YouTube songs' start trim stays with YouTube songs"));
  }
}

TEST(SongTrims, ARunReadAgainstAnotherReferenceIsNotCarriedAndSaidOnce) {
  Songs f;
  f.run({30, 45, 40}, kBob);
  // The rounds' reference is somebody else by the time the next song starts.
  f.app->timing().anchorNoteWindow(f.clock.NowMs(), 8000, kStranger);
  f.song("next", kStranger);
  EXPECT_EQ(f.nudge(), 0);
  const std::string note =
      "🎚 no start trim carried into this YouTube song: the YouTube songs' start errors (+30, "
      "+45, +40 ms) were read against Bob; the rounds' reference is pc-aaaaa now";
  EXPECT_THAT(f.sync("🎚 no start trim"), ElementsAre(note));
  f.song("third", kStranger);
  EXPECT_THAT(f.sync("🎚 no start trim"), ElementsAre(note));
}

TEST(SongTrims, APersonsMoveForgetsTheStartErrors) {
  Songs f;
  f.run({30, 45, 40});
  f.song("next");  // carries +20
  f.app->HandleMessage(R"({"m":"tune","ms":50})");
  EXPECT_THAT(f.sync("🎚 a person set this PC"),
              ElementsAre("🎚 a person set this PC: the songs' start errors start over (YouTube "
                          "songs +30, +45, +40 ms) — they were read against the tune it "
                          "replaced; the +20 ms carried into this YouTube song is part of the "
                          "person's value now"));
  int64_t trim = -1;
  f.settings->Read([&](const SettingsFields& s) { trim = s.SongTrimMs; });
  EXPECT_EQ(trim, 0);
}

TEST(SongTrims, AWindowCountsAsTheSongsStartOnlyEarlyAndFresh) {
  struct Case {
    int64_t windowAfterStart, announcedAgo;
    bool early;
  } cases[] = {{0, 0, true}, {39000, 30000, true}, {45000, 0, false}, {0, 31000, false}};
  for (Case c : cases) {
    Songs f;
    f.song("one");
    const int64_t start = f.clock.NowMs();
    f.app->timing().anchorNoteWindow(start + c.windowAfterStart, 8000, kBob);
    f.clock.Advance(c.announcedAgo);
    bool early = false;
    f.app->timing().withTune([&](anchorRun& anc, tuneRun&) {
      EXPECT_EQ(anc.songStart, start);
      early = f.app->timing().trimEarlyLocked();
    });
    EXPECT_EQ(early, c.early) << c.windowAfterStart << " ms in, " << c.announcedAgo << " ms ago";
  }
}

TEST(SongTrims, ARestartTakesOffATrimLeftMidSong) {
  testing::TempDir dir;
  {
    std::shared_ptr<Settings> s = LoadSettings(dir / "settings.json");
    s->Update([](SettingsFields& f) {
      f.NudgeMs = 60;
      f.SongTrimMs = 40;
    });
  }
  std::shared_ptr<Settings> s = LoadSettings(dir / "settings.json");
  std::shared_ptr<Recorder> rec = Recorder::NewRecorder("", 100);
  std::unique_ptr<App> app = App::New(s, rec, "6.65.1", "t");
  std::shared_ptr<Settings> again = LoadSettings(dir / "settings.json");
  again->Read([](const SettingsFields& f) {
    EXPECT_EQ(f.NudgeMs, 20);
    EXPECT_EQ(f.SongTrimMs, 0);
  });
  bool said = false;
  for (const std::string& l : rec->Tail(100))
    said = said || l.find(
                       "🎚 the last session closed mid-song with that song's trim (+40 ms) in "
                       "this PC's tune — taken off: back at +20 ms (was +60)") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace trims_test
}  // namespace palimbrosa::app
