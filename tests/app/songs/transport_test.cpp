// The host PC's transport commands through the bucket, on an injected wall clock that moves with
// the App's own clock: the burst, the pace, newer commands pushing out older ones, the warning,
// the party ending while commands wait, a wall clock stepped back; and the player notes.
#include <gtest/gtest.h>

#include "app/songs/songs.h"
#include "app/songs/transport.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace transport_test {

// Hands numbered commands to the App's transport bucket and reads back which of them ran. Paced
// puts a counter of its own in place of the wall clock reader, and step moves that counter
// together with the App's clock, so a wait of 100 ms takes no real time. Each command that runs
// adds its number to a locked list, where a missing number means one that was dropped or still
// waits. The last test needs no bucket: it checks the log lines for the page's messages and the
// player resets.
struct Paced : Hosting {
  explicit Paced(bool party = true) : Hosting(party) {
    // The members are built by now, so wall has its value before the App can read it. The reader
    // found here is put back at the end, so two Paced can live at once if the later one goes
    // first.
    old = transportNow.Exchange([this] { return wall.load(); });
  }
  ~Paced() { transportNow.Exchange(old); }
  // Moves both clocks and runs the release timers that came due.
  void step(int64_t ms) {
    // The wall goes first because the release timers that after runs depend on it for the refill;
    // moved later, a release due now would find no token.
    wall += ms;
    after(ms);
  }
  void command(int n) {
    app->songs().hostTransport(partyHost(), [this, n](party::Host&) {
      std::lock_guard lock(ranMu);
      ran.push_back(n);
    });
  }
  std::vector<int> hasRun() {
    std::lock_guard lock(ranMu);
    return ran;
  }
  int warnings() { return linesWith("🛡 the DJ's play, pause and seeks came faster"); }

  std::atomic<int64_t> wall{1'765'000'000'000};
  std::function<int64_t()> old;
  std::mutex ranMu;
  std::vector<int> ran;
};

TEST(Transport, SixRunAtOnceTheSeventhAboutATenthLater) {
  Paced f;
  for (int i = 1; i <= 7; i++)
    f.command(i);
  EXPECT_EQ(f.hasRun(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // At 10 a second a token takes 100 ms, so 99 ms release nothing and the next one does.
  f.step(99);
  EXPECT_EQ(f.hasRun().size(), 6u);
  f.step(1);
  EXPECT_EQ(f.hasRun(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(f.warnings(), 0);
}

TEST(Transport, NewerCommandsPushOutOlderOnesAndTheWarningSaysHowMany) {
  Paced f;
  // Commands 1 to 6 take the burst and four may wait: 11 pushes out 7 and 12 pushes out 8, which
  // leaves 9 to 12 and the 2 of the warning.
  for (int i = 1; i <= 12; i++)
    f.command(i);
  EXPECT_EQ(f.hasRun().size(), 6u);
  f.step(100);
  EXPECT_EQ(f.hasRun().back(), 9);
  EXPECT_TRUE(f.logged("WARN",
                       "🛡 the DJ's play, pause and seeks came faster than 10 a second (a "
                       "controller stuck?) — 2 gave way to newer ones; the party heard the last"));
  for (int i = 0; i < 3; i++)
    f.step(100);
  EXPECT_EQ(f.hasRun(), (std::vector<int>{1, 2, 3, 4, 5, 6, 9, 10, 11, 12}));
  f.step(1000);
  EXPECT_EQ(f.hasRun().size(), 10u);
  EXPECT_EQ(f.warnings(), 1);

  // A second burst within 10 s is told once its queue drains, not at its first release.
  for (int i = 13; i <= 24; i++)
    f.command(i);
  EXPECT_EQ(f.hasRun().back(), 18);
  f.step(100);
  EXPECT_EQ(f.hasRun().back(), 21);
  EXPECT_EQ(f.warnings(), 1);
  for (int i = 0; i < 3; i++)
    f.step(100);
  EXPECT_EQ(f.hasRun().back(), 24);
  EXPECT_EQ(f.warnings(), 2);
}

TEST(Transport, CommandsWaitingWhenThePartyEndsAreDropped) {
  Paced f;
  for (int i = 1; i <= 8; i++)
    f.command(i);
  // 7 and 8 are waiting here, and the two steps that follow would be time enough to run both.
  f.app->leaveParty("the party ended");
  f.step(100);
  f.step(100);
  EXPECT_EQ(f.hasRun().size(), 6u);
  // Without a host nothing happens at all.
  f.app->songs().hostTransport(nullptr,
                               [&](party::Host&) { ADD_FAILURE() << "ran without a host"; });
}

TEST(Transport, AWallClockSteppedBackRefillsFromTheNewReading) {
  Paced f;
  for (int i = 1; i <= 6; i++)
    f.command(i);
  // Only the wall jumps back; the App's clock stays. Measured from the old reading, the time
  // passed would be negative until the hour was made up.
  f.wall -= 3'600'000;
  f.command(7);
  EXPECT_EQ(f.hasRun().size(), 6u);
  f.step(100);
  EXPECT_EQ(f.hasRun().size(), 7u) << "the host's play and pause must not wait for an hour";
}

TEST(Transport, ThePagesPlayPauseAndSeekGoThroughTheBucket) {
  Paced f;
  f.load("dQw4w9WgXcQ", "Song");
  // Three pauses and three plays use up the six tokens, so the seek has to wait.
  for (int i = 0; i < 3; i++) {
    f.say(R"({"m":"pause"})");
    f.say(R"({"m":"play"})");
  }
  f.say(R"({"m":"seek","ms":42000})");
  EXPECT_NE(f.partyHost()->State().PosMs, 42000) << "the seventh waits";
  f.step(100);
  EXPECT_EQ(f.partyHost()->State().PosMs, 42000);
  EXPECT_TRUE(eventually([&] { return f.state().PosMs == 42000; }));
}

TEST(PlayerNotes, VisualsAndTheFileResetAreLogged) {
  Paced inParty;
  Paced alone(false);
  // A reason is cut to 200 characters, and one that is not blank is logged as a failure whether on
  // is true or false.
  const std::string why300(300, 'x');
  struct Case {
    Paced* at;
    std::string msg;
    std::string channel, line;
  } cases[] = {
      {&inParty, R"({"m":"visuals","on":true,"why":""})", "PARTY",
       "🌈 visuals on (on the party's clock)"},
      {&alone, R"({"m":"visuals","on":true})", "PARTY", "🌈 visuals on (this PC alone)"},
      {&alone, R"({"m":"visuals","on":"yes"})", "PARTY", "🌈 visuals off"},
      {&alone, R"({"m":"visuals","on":true,"why":"  no WebGL \n"})", "WARN",
       "🌈 visuals failed: no WebGL"},
      {&alone, R"({"m":"visuals","on":false,"why":")" + why300 + "\"}", "WARN",
       "🌈 visuals failed: " + std::string(200, 'x')},
      {&alone, R"({"m":"visuals","on":true,"auto":true})", "PARTY",
       "🌈 …by themselves: the party's song is music with no picture (🎧 6.61.2, the Prism look)"},
  };
  for (const Case& c : cases) {
    c.at->app->HandleMessage(c.msg);
    EXPECT_TRUE(c.at->logged(c.channel, c.line)) << c.msg;
  }
  alone.app->OnSwitchResetIgnored(17);
  EXPECT_TRUE(alone.logged("PARTY",
                           "🔁 the host resets the phones' file player before each new file (state "
                           "17: an empty one, for Android 6.61.4) — not this PC's: ignored, said "
                           "once a line"));
  alone.app->OnSwitchResetSent(4, 5, 2);
  EXPECT_TRUE(alone.logged("PARTY",
                           "🔁 the reset before the next file went to 2 phone(s) below Android "
                           "6.61.5 (state 4 → 5)"));
}

}  // namespace transport_test
}  // namespace palimbrosa::app::playtest
