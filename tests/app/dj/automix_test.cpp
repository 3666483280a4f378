// The auto-mix planner on a hosting App that holds the deck: crate files made by sox, their beat
// grids as the page reports them ("djScan"), the party's songs on the host, and the planner's
// runs on the App's clock moved by hand (set to the playing state's anchor, so that the song's
// place and the times the planner says are exact).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dj/automix.h"
#include "mixing_fixture.h"
#include "phone.h"

namespace palimbrosa::app::djtest {
namespace automix_test {

TEST(DjAutoTarget, AimsAtTheLatestBarTheTransitionStillFits) {
  const djGrid g{
      .durMs = 210000, .lastMs = 200000, .bpm = 120, .grid = true, .beatMs = 0, .beatPer = 500};
  struct aimCase {
    const char* name;
    djGrid grid;
    int64_t pos;
    double tail;
    djAutoAim want;
  };
  djGrid noLast = g;
  noLast.lastMs = 0;
  const std::vector<aimCase> cases = {
      {"fade over 8: the bar of the latest start", g, 60000, 8, {196000, 200000, true}},
      {"a cut ends 50 ms before the last sound", g, 60000, 0, {198000, 200000, true}},
      {"too late for any bar", g, 199000, 8, {0, 200000, false}},
      {"no bar in reach but time for one: the host picks", g, 195000, 8, {0, 200000, true}},
      {"no last sound: the length ends the song", noLast, 60000, 16, {202000, 210000, true}},
  };
  for (const aimCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const djAutoAim got = djAutoTarget(tc.grid, tc.pos, tc.tail);
    EXPECT_EQ(got.bar, tc.want.bar);
    EXPECT_EQ(got.end, tc.want.end);
    EXPECT_EQ(got.ok, tc.want.ok);
  }
}

TEST(DjAutoTarget, SpansReadAsMinutesAndRoundedSeconds) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0:00"}, {499, "0:00"}, {500, "0:01"}, {61500, "1:02"}, {-5, "0:00"}, {3600000, "60:00"}};
  for (const auto& [ms, want] : cases)
    EXPECT_EQ(fmtMs(ms), want) << ms;
}

// The planner arms once, says nothing when nothing changed, arms again for a new transition and
// for a new next song, and lets its mix go when the switch goes off.
TEST(DjAutoMix, ArmsOnceAndFollowsTheTransitionAndTheQueue) {
  MixingPc h;
  const std::string a = h.add(300, "Song A"), b = h.add(400, "Song B"), c = h.add(500, "Song C");
  for (const std::string& id : {a, b, c})
    h.say(grid120(id, 200000));
  h.after(kDjAutoKickMs);  // nothing plays yet: nothing to say
  ASSERT_TRUE(h.said().empty());

  h.say({{"m", "djPlay"}, {"id", a}});
  ASSERT_TRUE(h.kicked("150 the party's state"));
  h.say({{"m", "djQueue"}, {"id", b}});
  h.say({{"m", "djQueue"}, {"id", c}});
  const wire::QueueItem qb = h.queued(b), qc = h.queued(c);
  const wire::PlaybackState st = h.playAt(a, 60000);
  h.run();

  EXPECT_EQ(h.lines("🤖"), 1);
  EXPECT_EQ(
      h.lines("🤖 auto-mix (the party's state): \"Song B\" comes in on bar 99 of this song, "
              "in 2:16 — fade over 8 beats (the cut 1500 ms before)"),
      1);
  EXPECT_EQ(h.lastSaid(), (wire::Object{{"m", "djAuto"}, {"at", "armed"}, {"inMs", 136000}}));
  party::Host::MixArmedNow armed = h.host()->MixArmed();
  EXPECT_TRUE(armed.armed);
  EXPECT_EQ(armed.qid, qb.Qid);
  EXPECT_EQ(armed.barAt, st.AnchorMs + 136000);

  // Nothing changed: nothing said, the mix as it was.
  h.dj().djAutoKickIn(kDjAutoKickMs, "a look");
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.lines("🤖"), 1);
  EXPECT_EQ(h.host()->MixArmed().barAt, armed.barAt);

  // A longer transition: said once, armed again with it on an earlier bar.
  h.say({{"m", "djOpts"}, {"xbeats", 16}});
  h.after(kDjAutoKickMs);
  h.dj().djAutoKickIn(kDjAutoKickMs, "a look");
  h.after(kDjAutoKickMs);
  EXPECT_EQ(
      h.lines("🤖 auto-mix: the DJ chose fade over 16 beats — its mix is armed again with it"),
      1);
  EXPECT_EQ(h.host()->MixArmedXfade(), (std::pair<std::string, double>{"fade", 16}));
  EXPECT_EQ(h.host()->MixArmed().barAt, st.AnchorMs + 132000);

  // The queue's second song goes first: the mix for it in the same run.
  const size_t before = h.said().size();
  h.host()->QueueVote("ph-000000000000cc", qc.Qid);  // a vote puts it first
  ASSERT_TRUE(eventually([&] { return h.pc.app->karSnap().queue.front().Qid == qc.Qid; }));
  h.after(kDjAutoKickMs);
  const std::vector<std::string> said = h.said();
  EXPECT_EQ(std::vector<std::string>(said.begin() + static_cast<long>(before), said.end()),
            (std::vector<std::string>{"head", "armed"}));
  EXPECT_EQ(
      h.lines("🤖 auto-mix: the queue's next song changed — its mix is let go; it plans again"),
      1);
  EXPECT_EQ(h.lines("🤖 auto-mix (the queue): \"Song C\" comes in on bar 97"), 1);
  EXPECT_EQ(h.host()->MixArmed().qid, qc.Qid);

  // The switch off: the planner's mix goes with it.
  h.say({{"m", "djOpts"}, {"automix", false}});
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "off");
  EXPECT_EQ(h.lines("🤖 auto-mix off — its mix is let go"), 1);
  EXPECT_FALSE(h.host()->MixArmed().armed);
}

// A person's own hand in the song keeps the planner out of it until the next song.
TEST(DjAutoMix, StaysOutOfASongTheDjMixesByHand) {
  struct handCase {
    const char* name;
    wire::Object mix;  // the page's "djMix"
    std::string line;
    bool armedAfter;
  };
  const std::vector<handCase> cases = {
      {"the DJ's own mix",
       // At 40 BPM the next bar is far enough for the next song's copies.
       {{"m", "djMix"},
        {"aFirst", 0},
        {"aBpm", 40},
        {"aDur", 200000},
        {"bFirst", 0},
        {"bBpm", 120}},
       "🤖 auto-mix: the DJ mixes this song by hand — no auto-mix in this song",
       true},
      {"the DJ lets the planner's mix go",
       {{"m", "djMix"}, {"cancel", true}},
       "🤖 auto-mix: the DJ let its mix go — no auto-mix in this song",
       false},
  };
  for (const handCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    MixingPc h;
    h.armedAtoB();
    ASSERT_EQ(h.said().back(), "armed");
    const int64_t planned = h.host()->MixArmed().barAt;

    h.say(tc.mix);
    EXPECT_EQ(h.lines(tc.line), 1);
    EXPECT_EQ(h.said().back(), "aside");
    for (int i = 0; i < 3; i++) {
      h.dj().djAutoKickIn(kDjAutoKickMs, "a look");
      h.after(kDjAutoKickMs);
    }
    EXPECT_EQ(h.said().back(), "aside");
    EXPECT_EQ(h.lines("🤖 auto-mix: the DJ"), 1);
    const party::Host::MixArmedNow armed = h.host()->MixArmed();
    EXPECT_EQ(armed.armed, tc.armedAfter);
    if (tc.armedAfter) {
      EXPECT_NE(armed.barAt, planned);  // the DJ's, on the next bar
    }
  }
}

// Kept out of one song only: in the next song the planner mixes again.
TEST(DjAutoMix, PlansAgainInTheSongAfterTheOneMixedByHand) {
  MixingPc h;
  const auto [a, b] = h.armedAtoB();
  const wire::QueueItem qb = h.queued(b);
  const std::string c = h.add(500, "Song C");
  h.say(grid120(c, 200000));
  h.say({{"m", "djMix"}, {"cancel", true}});
  ASSERT_EQ(h.said().back(), "aside");
  const int plans = h.lines("🤖 auto-mix (");

  // Another song comes on, Song B still next in the queue.
  h.playAt(c, 60000);
  h.dj().djAutoKickIn(kDjAutoKickMs, "a look");
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "armed");
  EXPECT_EQ(h.lines("🤖 auto-mix ("), plans + 1);
  EXPECT_TRUE(h.host()->MixArmed().armed);
  EXPECT_EQ(h.host()->MixArmed().qid, qb.Qid);
}

// The deck handed to a phone lets the planner's mix go; back with this PC it plans again.
TEST(DjAutoMix, WaitsForTheDeckToComeBack) {
  MixingPc h;
  testing::Phone phone(h.port, "ph-000000000000cc", "Cleo");
  ASSERT_TRUE(phone.next("welcome"));
  h.armedAtoB();
  ASSERT_EQ(h.said().back(), "armed");

  h.pc.app->hostHandDeck(phone.id);
  ASSERT_TRUE(
      h.logged("PARTY",
               "🎛 the deck went to another DJ — the mix this PC had armed is let go (the "
               "new DJ's hand now)"));
  ASSERT_TRUE(h.kicked("150 the deck"));
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "deck");
  EXPECT_EQ(
      h.lines("🤖 auto-mix: the deck is with another DJ — it waits for the deck to come back"),
      1);
  EXPECT_FALSE(h.host()->MixArmed().armed);

  h.pc.app->hostHandDeck(kAlice);
  ASSERT_TRUE(eventually([&] { return h.host()->DjId() == kAlice; }));
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "armed");
  EXPECT_TRUE(h.host()->MixArmed().armed);
}

// The DJ console open on this PC: the planner's mix goes and it plans again once it closes.
TEST(DjAutoMix, StandsBackWhileTheConsoleIsOpen) {
  MixingPc h;
  h.armedAtoB();
  ASSERT_EQ(h.said().back(), "armed");

  h.say({{"m", "djcOpen"}, {"on", true}});
  ASSERT_TRUE(h.kicked("150 the DJ console"));
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "console");
  EXPECT_FALSE(h.host()->MixArmed().armed);

  h.say({{"m", "djcOpen"}, {"on", false}});
  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.said().back(), "armed");
  EXPECT_TRUE(h.host()->MixArmed().armed);
}

// The next song's file still on its way to the devices: the planner waits for it and looks
// again just after the host's wait.
TEST(DjAutoMix, WaitsForTheNextSongsCopies) {
  MixingPc h;
  const std::string a = h.add(300, "Song A"), b = h.add(400, "Song B");
  h.say(grid120(a, 200000));
  h.say(grid120(b, 200000));
  h.say({{"m", "djPlay"}, {"id", a}});
  h.playAt(a, 196000);
  h.say({{"m", "djQueue"}, {"id", b}});
  const wire::QueueItem qb = h.queued(b);
  h.after(kDjAutoKickMs);

  ASSERT_EQ(h.said().back(), "wait");
  const int64_t wait = wire::OptInt64(&h.pc.page->named("djAuto").back(), "inMs", 0);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, h.host()->fileLeadMs(qb.FileSize));
  EXPECT_TRUE(h.kicked(std::to_string(wait + 100) + " the next song's copies"));
  EXPECT_EQ(h.lines("🤖 auto-mix: waits " + std::to_string((wait + 999) / 1000) +
                    " s for the devices' copies of the next song"),
            1);
  EXPECT_FALSE(h.host()->MixArmed().armed);
}

// The planner's mix fires on the host's own clock: the next song is in on the bar line, and the
// mix after it is planned for the new song. The bar lies some 6.5 s ahead in real time: the host's
// mix timer runs on the real clock, and the next song's copy needs its 4 s first.
TEST(DjAutoMix, AFiredMixIsSaidAndTheNextSongGetsItsOwnMix) {
  MixingPc h;
  const std::string a = h.add(300, "Song A"), b = h.add(400, "Song B"), c = h.add(500, "Song C");
  // A's bar: the latest cut at 5950 ms, so the bar at 4000 ms, 4 s into the song.
  h.say(grid120(a, 6000));
  h.say(grid120(b, 200000, 300));
  h.say(grid120(c, 200000));
  h.say({{"m", "djPlay"}, {"id", a}});
  ASSERT_TRUE(eventually([&] { return h.state().FileId == a; }));
  h.say({{"m", "djQueue"}, {"id", b}});
  h.say({{"m", "djQueue"}, {"id", c}});
  h.queued(c);
  h.say({{"m", "djOpts"}, {"xstyle", "cut"}});
  h.after(kDjAutoKickMs);
  ASSERT_EQ(h.said().back(), "armed");
  const party::Host::MixArmedNow armed = h.host()->MixArmed();

  ASSERT_TRUE(eventually([&] { return h.state().FileId == b; }));
  ASSERT_TRUE(eventually([&] { return !h.said().empty() && h.said().back() == "in"; }));
  EXPECT_EQ(
      h.lines("🤖 auto-mix: the next song is in — its first beat on the bar line, 1500 ms "
              "after the cut"),
      1);
  const std::vector<wire::Object> mixes = h.pc.page->named("djMix");
  ASSERT_FALSE(mixes.empty());
  EXPECT_EQ(mixes.back(), (wire::Object{{"m", "djMix"},
                                        {"armed", false},
                                        {"pubAt", armed.barAt - 1500},
                                        {"barAt", armed.barAt},
                                        {"auto", true}}));
  const wire::PlaybackState st = h.state();
  EXPECT_EQ(st.AnchorMs, armed.barAt);
  EXPECT_EQ(st.PosMs, 300);  // B's first beat on the bar line

  h.pc.clock.Set(st.AnchorMs);
  h.run();
  EXPECT_EQ(h.said().back(), "armed");
  EXPECT_EQ(h.host()->MixArmed().qid, h.queued(c).Qid);
}

// A stage call counting down holds the floor: the planner says so and looks again just after
// the call's end.
TEST(DjAutoMix, LooksAgainWhenTheStageCallEnds) {
  MixingPc h;
  testing::Phone ben(h.port, "ph-ben", "Ben");
  ASSERT_TRUE(ben.next("welcome"));
  h.say({{"m", "karaokeCmd"}, {"cmd", wire::Object{{"on", true}}}});
  ben.say({{"type", "sing_request"}, {"kw", 2}});
  ASSERT_TRUE(eventually([&] { return h.host()->KaraokeState().HasRequest("ph-ben"); }));
  h.say({{"m", "karaokeCmd"}, {"cmd", wire::Object{{"approve", "ph-ben"}}}});
  ASSERT_TRUE(ben.next("kstage",
                       [](const wire::Object& l) { return wire::OptString(&l, "k", "") == "in"; }));
  // Karaoke ends while Ben sings: the call that sends him off counts down.
  h.say({{"m", "karaokeCmd"}, {"cmd", wire::Object{{"on", false}}}});
  ASSERT_TRUE(eventually([&] { return h.host()->MixFloorWhy() == "stage"; }));
  std::shared_ptr<const wire::KarStage> call = h.host()->stageNow();
  ASSERT_TRUE(call);

  h.after(kDjAutoKickMs);
  EXPECT_EQ(h.lastSaid(), (wire::Object{{"m", "djAuto"}, {"at", "floor"}, {"floor", "stage"}}));
  EXPECT_EQ(h.lines("🤖 auto-mix: a stage call counts down — no mix until it ends"), 1);
  EXPECT_TRUE(
      h.kicked(std::to_string(call->EndHostMs - h.pc.app->now() + 60) + " the stage call's end"));
}

}  // namespace automix_test
}  // namespace palimbrosa::app::djtest
