// The deck holder's campaign of listening rounds, on a member whose host the test plays: what
// blocks a round, the rounds asked on the wire and how the reports, the watchdog and the wire's
// line-up decide the next step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/listening/listening.h"
#include "app/timing/timing.h"
#include "live_fixture.h"
#include "restore.h"

namespace palimbrosa::app::livetest {
namespace campaign_test {

using ::testing::Contains;
using ::testing::Not;

// Drives a member's listening campaign from both ends: the test advances the clock and feeds in
// reports, and plays the host that receives the "cmd_live" requests. A trigger or a person's ask
// passes the block check, a round is asked, and its report or the watchdog decides whether to line
// up further, listen again or stop. Most timing checks stop one millisecond short of a delay and
// then step over it, so they pin the exact delay. The last parts run the same entry points from
// several threads and cover a host that refuses rounds.
constexpr const char* kBob = "pc-00000000000000bb";

TEST(Campaign, WhatBlocksARound) {
  struct Case {
    const char* name;
    std::function<void(Deck&)> setUp;
    // True for a person's ask, false for an automatic round. Two set-ups appear with both values,
    // because a person's ask passes the ear hold and the keep in sync switch that stop an
    // automatic round.
    bool asked;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Deck&) {}, false, ""},
      {"an ear hold with 12 300 ms left",
       [](Deck& d) {
         // The remaining time is told in whole seconds, rounded up: 12300 ms reads as 13 s.
         d.app->timing().withTiming([&](clockRun& c) { c.earHoldUntil = d.clock.NowMs() + 12300; });
       },
       false, "a person's verdict by ear stands 13 s more"},
      {"a person's ask ignores the ear hold",
       [](Deck& d) {
         d.app->timing().withTiming([&](clockRun& c) { c.earHoldUntil = d.clock.NowMs() + 12300; });
       },
       true, ""},
      {"keep in sync off",
       [](Deck& d) { d.settings->Set([](SettingsFields& s) { s.KeepSync = false; }); }, false,
       "keep in sync is off"},
      {"a person's ask ignores keep in sync",
       [](Deck& d) { d.settings->Set([](SettingsFields& s) { s.KeepSync = false; }); }, true, ""},
      {"the microphone off",
       [](Deck& d) { d.settings->Set([](SettingsFields& s) { s.MicEnabled = false; }); }, true,
       "no ear answers to line the party up to"},
      {"alone in the party",
       [](Deck& d) { d.app->OnMembersChanged({testing::member(volumetest::kMe)}); }, true,
       "fewer than two devices can listen (the others stepped out, rest, play in earphones or on "
       "Bluetooth, or have just joined and are not heard yet)"},
      {"the deck elsewhere", [](Deck& d) { d.app->OnDjChanged(kBob); }, true,
       "this PC does not hold the deck"},
      {"the ear records", [](Deck& d) { d.app->listening().setListenBusy(true); }, true,
       "a round is already listening"},
  };
  for (const Case& c : cases) {
    // A new deck for each case, as the set-ups change settings, members and the deck's holder and
    // would otherwise block the cases after them.
    Deck d;
    ASSERT_TRUE(d.ready) << c.name;
    d.play(true);
    c.setUp(d);
    EXPECT_EQ(d.app->listening().roundBlock(c.asked), c.want) << c.name;
  }
}

TEST(Campaign, ANewSongRunsRoundsUntilTogetherAndTheCheckComesBackLater) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(true);
  // Together with the next step this fixes the wait after a new song at 3500 ms: nothing at 3499,
  // the round at 3500.
  d.after(3499);
  EXPECT_EQ(d.said("🎧 sync: listening to the room (a new song)"), 0);
  d.after(1);
  EXPECT_EQ(d.said("🎧 sync: listening to the room (a new song)"), 1);
  std::optional<wire::Object> ask = d.host.next("cmd_live");
  ASSERT_TRUE(ask);
  EXPECT_FALSE(wire::Has(&*ask, "ms")) << "the first round of a campaign is never short";

  // Heard, one moved: the next round is not short (it held nobody but the gap is wide).
  d.app->OnLiveReport(report(1, 1, 150, 0, "Bob: moved 150 ms"));
  EXPECT_EQ(d.said("🎧 sync: lining the party up…"), 1);
  d.after(3500);
  ask = d.host.next("cmd_live");
  ASSERT_TRUE(ask);
  EXPECT_FALSE(wire::Has(&*ask, "ms"));
  // Within 100 ms and nobody held: the next is short.
  d.app->OnLiveReport(report(1, 1, 60, 0, "Bob: moved 60 ms"));
  d.after(3500);
  ask = d.host.next("cmd_live");
  ASSERT_TRUE(ask);
  EXPECT_EQ(wire::OptInt(&*ask, "ms", 0), 4000);
  EXPECT_EQ(wire::OptInt(&*ask, "lag", 0), 200);

  // Nobody moved and the gap is 12 ms, so the campaign ends. The 3 passes are the three requests
  // taken from the host above.
  d.app->OnLiveReport(report(1, 0, 12, 0, "Bob: in place ✓"));
  EXPECT_EQ(d.said("🎧 sync: together after 3 pass(es) ✓"), 1);
  bool settled = false;
  d.app->listening().withLive([&](liveRun& lv) { settled = lv.settled && !lv.campaign; });
  EXPECT_TRUE(settled);

  // Settled: the regular check comes at 180 s, not at 30 s.
  d.after(30000);
  EXPECT_EQ(d.said("🎧 sync: listening to the room (the regular check on a settled party)"), 0);
  d.after(150000);
  EXPECT_EQ(d.said("🎧 sync: listening to the room (the regular check on a settled party)"), 1);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // A heard report that does not settle brings the check back to every 30 s.
  d.app->OnLiveReport(report(1, 1, 80, 0, "Bob: moved 80 ms"));
  // The report of a move would keep the campaign going. Ending it by hand and clearing the song's
  // count lets the regular check be seen in place of the campaign's next round.
  d.app->listening().withLive([&](liveRun& lv) {
    lv.campaign = false;
    lv.thisSong = 0;
  });
  d.after(3500 + 30000);
  EXPECT_EQ(d.said("🎧 sync: listening to the room (the regular check)"), 1);
}

TEST(Campaign, ARoundThatNeverReportsCountsAsDeafAndIsAskedAgain) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(true);
  d.after(3500);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // The watchdog runs 30000 ms from the ask. When it fires, the round counts as blind and the next
  // ask follows 8000 ms later, again checked one millisecond before and at the moment itself.
  d.after(29999);
  EXPECT_EQ(d.said("🎧 sync: a round never came back — counted as one that heard nothing"), 0);
  d.after(1);
  EXPECT_EQ(d.said("🎧 sync: a round never came back — counted as one that heard nothing"), 1);
  EXPECT_EQ(d.said("🎧 sync: trying again…"), 1);
  d.after(7999);
  EXPECT_FALSE(d.host.next("cmd_live", 200));
  d.after(1);
  ASSERT_TRUE(d.host.next("cmd_live"));
  int blind = 0;
  d.app->listening().withLive([&](liveRun& lv) { blind = lv.blind; });
  EXPECT_EQ(blind, 1);
  // The round asked again has a watchdog of its own.
  d.after(30000);
  // Without a watchdog armed anew for the second ask, an unanswered retry would leave the campaign
  // waiting for good.
  EXPECT_EQ(d.said("🎧 sync: a round never came back — counted as one that heard nothing"), 2);
}

// Refused at its redial, this PC knocks again with no line to ask a round on: the ask fails, and
// nothing is left waiting for an answer to it.
TEST(Campaign, ARoundThatCouldNotBeAskedLeavesNothingWaiting) {
  // Declared before the deck so that it is destroyed after it: the replaced function stays in
  // place as long as the deck can call it.
  testing::Restore<std::function<bool(const std::string&)>> onSubnet(
      seamOnSubnet, [](const std::string&) { return true; });
  Deck d;
  ASSERT_TRUE(d.ready);
  // Automatic rounds are blocked by this switch while a person's ask isn't, so the round counters
  // below can be changed by the one ask only.
  d.settings->Set([](SettingsFields& s) { s.KeepSync = false; });  // only the person's ask
  d.play(true);
  d.host.drop();
  // The redial depends on the test's clock, so each try advances it by 100 ms before looking for
  // the connection.
  ASSERT_TRUE(eventually([&] {
    d.after(100);
    return d.host.accept(10);
  }));
  d.host.write({{"type", "deny"}, {"reason", "The party is full."}});
  // The ask must come after the refusal has been taken in and the client is gone; sooner, it could
  // still find a line to go out on.
  ASSERT_TRUE(eventually([&] {
    d.after(100);
    return d.app->clientNow() == nullptr;
  }));

  d.app->HandleMessage(R"({"m":"liveSync"})");
  EXPECT_EQ(d.said("🎧 sync: no round — not in a party"), 1);
  // An outstanding round shows as roundSeq ahead of roundDone. After a failed ask the two must be
  // equal and no watchdog may be armed.
  int64_t seq = 0, done = 0;
  bool armed = true;
  d.app->listening().withLive([&](liveRun& lv) {
    seq = lv.roundSeq;
    done = lv.roundDone;
    armed = lv.watchdog != nullptr;
  });
  EXPECT_FALSE(armed);
  EXPECT_EQ(done, seq) << "a report now would pass for the answer to a round never asked";
  // The full length of the watchdog, so one left armed would show itself here.
  d.after(30000);
  EXPECT_EQ(d.said("🎧 sync: a round never came back — counted as one that heard nothing"), 0);
}

TEST(Campaign, AFilmWaitsForTheWireFourTimesThenGivesUp) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(false);
  d.after(3500);
  // The first wait for the players comes at 3.5 s, and the later ones at 9.5, 15.5 and 21.5 s. The
  // step to 27.5 s brings the giving up, with no round asked of the host.
  for (int i = 0; i < 4; i++) d.after(6000);
  EXPECT_EQ(d.said("🎧 sync: lining the players up first…"), 4);
  EXPECT_EQ(
      d.said("🎧 sync: the players won't line up on the wire — no microphone round this time"), 1);
  EXPECT_FALSE(d.host.next("cmd_live", 200));

  // Lined up on the wire, a person's ask goes straight to a round.
  d.app->OnSyncState(0, 25);
  d.app->HandleMessage(R"({"m":"liveSync"})");
  ASSERT_TRUE(d.host.next("cmd_live"));
}

TEST(Campaign, ThePagesAskAnswers) {
  struct Case {
    const char* name;
    std::function<void(Deck&)> setUp;
    // Exactly one of the two is filled in for a case, and the check below reads the matching kind
    // of page message, the latest one.
    std::string toast;     // a toast's text, or
    std::string toastKey;  // a toast's key
  };
  const std::vector<Case> cases = {
      {"another holds the deck", [](Deck& d) { d.app->OnDjChanged(kBob); },
       "Only the master can line everyone up (🎛 Take control first)", ""},
      {"the microphone off",
       [](Deck& d) { d.settings->Set([](SettingsFields& s) { s.MicEnabled = false; }); }, "",
       "LIVE_NOEAR"},
      {"asked", [](Deck&) {}, "", "LIVE_ASKED"},
      {"alone", [](Deck& d) { d.app->OnMembersChanged({testing::member(volumetest::kMe)}); },
       "🎧 Not now — fewer than two devices can listen (the others stepped out, rest, play in "
       "earphones or on Bluetooth, or have just joined and are not heard yet).",
       ""},
      {"a round records", [](Deck& d) { d.app->listening().setListenBusy(true); },
       "A round is already listening — one moment.", ""},
  };
  for (const Case& c : cases) {
    Deck d;
    ASSERT_TRUE(d.ready) << c.name;
    d.play(true);
    c.setUp(d);
    d.app->HandleMessage(R"({"m":"liveSync"})");
    if (!c.toast.empty()) {
      ASSERT_FALSE(d.page->named("toast").empty()) << c.name;
      EXPECT_EQ(pagewords::shown(d.page->named("toast").back()), c.toast) << c.name;
    } else {
      ASSERT_FALSE(d.page->named("toastKey").empty()) << c.name;
      EXPECT_EQ(wire::OptString(&d.page->named("toastKey").back(), "key", ""), c.toastKey)
          << c.name;
    }
  }
}

TEST(Campaign, ReportsOfTheRoundsDecideTheNextStep) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(true);
  d.after(3500);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // Dropped for the master's sound-path move: listening again after 3.5 s.
  d.app->OnLiveReport(
      report(0, 0, 0, 0, "The sound moved while the phones listened — listening again", true));
  EXPECT_EQ(d.said("🎧 round: dropped — recorded across the master's sound-path move (no news: "
                   "nothing counted, nothing learned)"),
            1);
  EXPECT_EQ(d.said("🎧 sync: listening again — the sound moved…"), 1);
  d.after(3499);
  EXPECT_FALSE(d.host.next("cmd_live", 200));
  d.after(1);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // A dropped report that answers nothing of ours is only logged.
  d.app->OnLiveReport(report(1, 1, 90, 0, "Bob: moved"));
  d.app->OnLiveReport(report(0, 0, 0, 0, "Too loud", true));
  EXPECT_THAT(d.sync(), Not(Contains("🎧 sync: listening again — too loud…")));
  // Held somebody: listening again, not lining up.
  d.after(3500);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // One device was held, so the next step is named listening again rather than lining up, although
  // nobody was moved.
  d.app->OnLiveReport(report(1, 0, 30, 1, "Bob: held"));
  EXPECT_EQ(d.said("🎧 sync: listening again — that one wasn't clear…"), 1);
  // The person asked: the card comes when it ends.
  d.app->HandleMessage(R"({"m":"liveSync"})");
  d.after(3500);
  ASSERT_TRUE(d.host.next("cmd_live"));
  d.app->OnLiveReport(report(1, 0, 8, 0, "<b>Bob</b>: in place ✓\n"));
  ASSERT_EQ(d.page->count("liveReport"), 1u);
  // The four passes match the four requests taken from the host, the dropped round among them. The
  // report's closing line break is gone from the card.
  EXPECT_EQ(wire::OptString(&d.page->named("liveReport").back(), "report", ""),
            livesync::SyncFactsLineV(0, 0, 0, 0, 0, 0, false) +
                "In sync after 4 passes.\n\n<b>Bob</b>: in place ✓");
}

TEST(Campaign, ReportsOfAnotherDecksRoundsSettleThePartyOnlyTwiceInARow) {
  // Another PC holds the deck here, so this one only follows the reports and must not ask for a
  // round itself.
  Deck d(kBob);
  ASSERT_TRUE(d.ready);
  auto settled = [&] {
    bool s = false;
    d.app->listening().withLive([&](liveRun& lv) { s = lv.settled; });
    return s;
  };
  d.app->OnLiveReport(report(1, 0, 10, 0, "in place"));
  EXPECT_FALSE(settled());
  d.app->OnLiveReport(report(1, 0, 10, 0, "in place"));
  EXPECT_TRUE(settled());
  // A single report with a move undoes the settled state at once, while gaining it took two good
  // reports in a row.
  d.app->OnLiveReport(report(1, 1, 70, 0, "moved"));
  EXPECT_FALSE(settled());
  EXPECT_THAT(d.sync(), Not(Contains(::testing::HasSubstr("listening to the room"))));
}

}  // namespace campaign_test
}  // namespace palimbrosa::app::livetest

namespace palimbrosa::app::livetest {
namespace campaign_test {

// Triggers, reports, the microphone switch, windows and resets from several threads at once:
// every step takes the campaign's lock on its own, so nothing races (ThreadSanitizer's build
// runs this among the race tests).
TEST(LiveRace, TriggersReportsTheSwitchAndResetsRacing) {
  Deck d;
  ASSERT_TRUE(d.ready) << racing::Deadlock("the welcome and the party view");
  d.play(true);
  // One recording for each of the 40 windows announced by the thread below, so the ear doesn't run
  // out of answers.
  for (int i = 0; i < 40; i++) d.ear.answer(window(0, 4410));
  std::atomic<bool> go{false};
  auto loop = [&](const std::function<void(int)>& fn) {
    // fn is copied because the caller's function object is gone once the call returns; go is
    // shared by reference and must outlive the threads. Spinning on it makes the threads start
    // their steps close together.
    return std::jthread([&go, fn] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 40; i++) fn(i);
    });
  };
  {
    // Leaving this block joins the threads, so the steps are over before the microphone is
    // switched off below. go must be set before that, or the joins would wait forever.
    std::vector<std::jthread> ts;
    ts.push_back(
        loop([&](int i) { d.app->listening().startCampaign(i % 2 == 0, false, 0, "a race"); }));
    ts.push_back(loop([&](int i) { d.app->OnLiveReport(report(1, i % 2, 20 + i, 0, "Bob")); }));
    ts.push_back(loop([&](int i) { d.app->setMicEnabled(i % 2 == 1); }));
    // Windows start 20000 ms apart, from 9000000 to 9780000, so no two share a start time.
    ts.push_back(loop([&](int i) { d.app->OnListenWindow(9'000'000 + i * 20000, 100, "", false); }));
    ts.push_back(loop([&](int i) {
      if (i % 8 == 0) d.app->listening().liveJoined();
      d.app->HandleMessage(R"({"m":"liveSync"})");
    }));
    ts.push_back(loop([&](int) { d.after(1000); }));
    go.store(true);
  }
  // The switching thread's last step, i = 39, turns the microphone on. It is turned off here so
  // that a recording still under way ends.
  d.app->setMicEnabled(false);
  EXPECT_TRUE(eventually([&] { return !d.app->listening().earRecording(); }))
      << racing::Deadlock("the microphone's end");
}

}  // namespace campaign_test
}  // namespace palimbrosa::app::livetest

namespace palimbrosa::app::livetest {
namespace campaign_test {

TEST(Campaign, AnOlderHostRefusingARoundIsNeverAskedAgain) {
  Deck d;
  ASSERT_TRUE(d.ready);
  d.play(true);
  d.after(3500);
  ASSERT_TRUE(d.host.next("cmd_live"));
  // The refusal comes while the round is open, and that is how it is taken as the answer to the
  // round.
  d.host.write({{"type", "deny"}, {"reason", "Unknown command."}});
  ASSERT_TRUE(eventually([&] {
    return d.said("🎧 this party's host does not run listening rounds (an older Windows host) — "
                  "none is asked of it again; the desk and the ear tune") == 1;
  }));
  EXPECT_EQ(d.page->count("denied"), 0u) << "nobody asked: the page is not told";
  // Unlike the ear hold or the keep in sync switch, this block also stops a person's ask, which
  // gets a toast pointing to tuning by ear.
  EXPECT_EQ(d.app->listening().roundBlock(true), "this party's host runs no listening rounds");
  d.app->HandleMessage(R"({"m":"liveSync"})");
  EXPECT_EQ(pagewords::shown(d.page->named("toast").back()),
            "This party's host doesn't run listening rounds — tune by ear: 🎚 Tune the party");
}

}  // namespace campaign_test
}  // namespace palimbrosa::app::livetest
