/*
 * Checks who may end the party's song and when. A phone's report goes through OnMemberEnded and is
 * weighed, as judgeMemberEnd does, against the known length and the schedule: it is taken,
 * refused, or looked at again later. RestingHost sets up a host whose own player is resting, and
 * its tests move the clock to choose the position. A host that plays the song itself relies on its
 * own player's "ended" message instead. The last two tests cover a member passing its end on to
 * the host, and the radio's choice of what follows.
 */
#include "app/songs/songend.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/songs/recents.h"
#include "app/songs/songs.h"
#include "next_answers.h"
#include "play_fixture.h"
#include "sites_fake.h"

namespace palimbrosa::app {
namespace songend_test {

TEST(MemberEnd, TakesOnlyAReportThatFitsTheLengthAndTheSchedule) {
  struct Case {
    int64_t knownMs, lenMs, posMs;
    bool take;
    std::string line;
    // Milliseconds until the second look, or -1 for none. A report that is taken has an empty line
    // here, since its log text comes from memberEndTakenLine.
    int64_t lookAgainMs;
  } cases[] = {
      {200000, 200000, 199000, true, "", -1},
      {0, 200000, 198000, true, "", -1},  // the length unknown: the schedule alone decides
      {200000, 200000, 150000, false,
       "⏭ Pia's player says the song ended (200 s long), but the schedule is only 150 s in — "
       "looked at again in 49 s",
       48200},
      {200000, 200000, 138000, false,
       "⏭ Pia's player says the song ended (200 s long), but the schedule is only 138 s in — "
       "looked at again in 61 s",
       60200},  // 60 s early: still looked at again
      {200000, 200000, 137999, false,
       "⏭ Pia's player says the song ended (200 s long), but the schedule is only 137 s in — "
       "not taken",
       -1},
      {200000, 200000, 168000, false,
       "⏭ Pia's player says the song ended (200 s long), but the schedule is only 168 s in — "
       "looked at again in 31 s",
       30200},
      {200000, 200000, 100000, false,
       "⏭ Pia's player says the song ended (200 s long), but the schedule is only 100 s in — "
       "not taken",
       -1},
      {240000, 180000, 179000, false,
       "⏭ Pia's player says the song is 180 s long; this PC knows it as 240 s — not taken", -1},
      {203000, 200000, 199000, true, "", -1},  // 3 s apart is still the same song
  };
  // The second look falls 1.8 s before the reported end: from 150000 it is 48200 ms away, at
  // 198200, and from 138000 it is 60200 ms away, at the same place. The log rounds the wait up, to
  // 49 and 61 s, but cuts the position down, so 137999 reads as 137 s. That position is 1 ms too
  // early for a second look. A reported length 60 s away from the known one is refused even though
  // the schedule fits it.
  for (const Case& c : cases) {
    const memberEndVerdict v = judgeMemberEnd("Pia", c.knownMs, c.lenMs, c.posMs);
    EXPECT_EQ(v.take, c.take) << c.posMs;
    EXPECT_EQ(v.line, c.line) << c.posMs;
    EXPECT_EQ(v.lookAgainMs, c.lookAgainMs) << c.posMs;
  }
  // Lengths are cut to whole seconds, so 200999 ms still reads as 200 s.
  EXPECT_EQ(memberEndTakenLine("Pia", 200999),
            "⏭ Pia's player reached the end of the song (200 s) while this PC's own player is not "
            "playing it — the host ends it and moves on");
}

using playtest::Hosting;
using playtest::Joined;
using testing::drained;
using testing::eventually;

constexpr const char* kSong = "endsong0001";
constexpr const char* kPhone1 = "pc-00000000000000c1";
constexpr const char* kPhone2 = "pc-00000000000000c2";

// A host PC that rests, with a 200 s song playing and the radio off (it is asked, and says so).
struct RestingHost : Hosting {
  // The length is noted before the song loads, so that reports are weighed against a known 200 s.
  // The loaded state is kept because its Seq and AnchorMs are what the helpers below work from.
  RestingHost() {
    app->songs().setRadio(false);
    app->songs().noteResting(true);
    app->noteDurationOf(kSong, 200000);
    s = load(kSong, "End Song");
  }
  // The schedule stands at ms into the song.
  void at(int64_t ms) { clock.Set(s.AnchorMs + ms); }
  // Sends the Seq of the song loaded at the start, even after that song has ended, so a second
  // call is a late report. Waiting for the app to drain lets the caller check the result at once.
  void report(const char* phone, int64_t lenMs = 200000) {
    app->OnMemberEnded(phone, "Pia", s.Seq, kSong, lenMs);
    EXPECT_TRUE(drained(*app));
  }
  // A new sequence number is the sign that the party moved on; with the radio off and nothing
  // queued, there may be no next song to look for.
  bool ended() { return state().Seq != s.Seq; }
  int taken() {
    // Leaves out the phone's name but includes the 200 s, so it counts just the reports made with
    // the default length.
    return linesWith("reached the end of the song (200 s) while this PC's own player");
  }
  wire::PlaybackState s;
};

TEST(SongEnd, ARestingHostTakesAPhonesEndThatFitsTheSchedule) {
  RestingHost pc;
  pc.at(199000);
  pc.report(kPhone1);
  // The first report has already moved the sequence number on, so this one names a song that is
  // over and must not end anything else.
  pc.report(kPhone2);  // a second phone's report of the same end
  EXPECT_TRUE(pc.logged("PARTY", memberEndTakenLine("Pia", 200000)));
  EXPECT_EQ(pc.taken(), 1);
  EXPECT_TRUE(pc.ended());
  // The radio is asked after the end.
  EXPECT_TRUE(pc.logged("PARTY",
                        "📻 the auto-DJ is switched off: nothing is queued after End "
                        "Song, so the party waits for a song"));
}

TEST(SongEnd, AnEarlyReportIsLookedAtAgainWhenTheScheduleReachesIt) {
  RestingHost pc;
  pc.at(150000);
  pc.report(kPhone1);
  EXPECT_TRUE(pc.logged("PARTY",
                        "⏭ Pia's player says the song ended (200 s long), but the "
                        "schedule is only 150 s in — looked at again in 49 s"));
  // One millisecond short of the 48200 ms wait the song must still stand; the next millisecond
  // brings the schedule to 198200 and the report is taken.
  pc.after(48199);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_FALSE(pc.ended());
  pc.after(1);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.taken(), 1);
  EXPECT_TRUE(pc.ended());
}

TEST(SongEnd, ReportsThatDoNotFitAreNotTaken) {
  {
    RestingHost pc;
    pc.at(100000);
    pc.report(kPhone1);
    EXPECT_TRUE(pc.logged("PARTY",
                          "⏭ Pia's player says the song ended (200 s long), but the "
                          "schedule is only 100 s in — not taken"));
    // Carries the clock to 220 s, beyond the song's 200 s, so a second look would have come due by
    // now if one had been armed.
    pc.after(120000);
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_FALSE(pc.ended()) << "no second look";
  }
  {
    RestingHost pc;
    // Replaces the 200 s noted by the constructor. The report's 180 s is then 60 s off, which is
    // too far to be the same song.
    pc.app->noteDurationOf(kSong, 240000);
    pc.at(239000);
    pc.report(kPhone1, 180000);
    EXPECT_TRUE(pc.logged("PARTY",
                          "⏭ Pia's player says the song is 180 s long; this PC knows "
                          "it as 240 s — not taken"));
    EXPECT_FALSE(pc.ended());
  }
}

TEST(SongEnd, AHostThatPlaysTheSongWaitsForItsOwnPlayersEnd) {
  RestingHost pc;
  pc.app->songs().noteResting(false);
  pc.at(199000);
  pc.report(kPhone1);
  EXPECT_FALSE(pc.ended());
  // While the host plays the song itself, a phone's report is not even logged as refused.
  EXPECT_EQ(pc.linesWith("Pia's player"), 0);
  // A stale end of an older song ends nothing.
  pc.say(fmt::format(R"({{"m":"ended","seq":{},"vid":"{}","len":200000}})", pc.s.Seq - 1, kSong));
  EXPECT_TRUE(pc.logged("PARTY",
                        "⏭ this PC's player finished a song the party has already moved "
                        "on from — nothing more ends"));
  EXPECT_FALSE(pc.ended());
  pc.say(fmt::format(R"({{"m":"ended","seq":{},"vid":"{}","len":200000}})", pc.s.Seq, kSong));
  EXPECT_TRUE(eventually([&] { return pc.ended(); }));
}

TEST(SongEnd, AnUnsequencedEndStillEndsTheHostsSong) {
  RestingHost pc;
  // With no sequence number and no video id to compare, the message is taken to mean the song now
  // playing.
  pc.say(R"({"m":"ended","seq":null})");
  EXPECT_TRUE(eventually([&] { return pc.ended(); }));
}

TEST(SongEnd, ASecondLookBelongsToThePartyItWasArmedIn) {
  RestingHost pc;
  pc.at(150000);
  pc.report(kPhone1);
  // The second look from the report above is still pending when the party ends.
  pc.app->leaveParty("the party ends");
  // A new party plays the same song under the same sequence number: the old look is not its.
  ASSERT_GT(pc.host(false), 0);
  pc.app->songs().noteResting(true);
  const wire::PlaybackState again = pc.load(kSong, "End Song");
  // The test depends on this: with a different number the old look would fail on the number alone,
  // and would show nothing about belonging to a party.
  ASSERT_EQ(again.Seq, pc.s.Seq);
  // Puts the new song at the same 150 s, so the old look comes due at 198200, a position where a
  // valid report would be taken.
  pc.clock.Set(again.AnchorMs + 150000);
  pc.after(48200);
  ASSERT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.taken(), 0);
  EXPECT_EQ(pc.state().Seq, again.Seq);
}

TEST(SongEnd, AMemberTellsTheHostOncePerSongWithAUsableLength) {
  Joined pc;
  auto& [bob, alice] = pc;
  const std::string song = "membersong1";
  pc.play(song, 7);
  const std::string ended = R"({"m":"ended","seq":7,"vid":"membersong1","len":200500})";
  alice.app->HandleMessage(ended);
  alice.app->HandleMessage(ended);
  pc.play(song, 8);
  // One millisecond over 6 h (6 * 3600 * 1000 = 21600000) is dropped without using up the song's
  // one report, so the next message, exactly at the limit, still goes out.
  alice.app->HandleMessage(R"({"m":"ended","seq":8,"vid":"membersong1","len":21600001})");
  alice.app->HandleMessage(R"({"m":"ended","seq":8,"vid":"membersong1","len":21600000})");
  auto first = bob.next("song_end");
  ASSERT_TRUE(first);
  EXPECT_EQ(wire::OptInt64(&*first, "seq", 0), 7);
  EXPECT_EQ(wire::OptString(&*first, "vid", ""), song);
  EXPECT_EQ(wire::OptInt64(&*first, "len", 0), 200500);
  auto second = bob.next("song_end");
  ASSERT_TRUE(second);
  EXPECT_EQ(wire::OptInt64(&*second, "seq", 0), 8) << "seq 7 once, and no length over 6 h";
  EXPECT_EQ(wire::OptInt64(&*second, "len", 0), 21600000);
  // Counts the 200 s song alone: 200500 ms is cut to 200 s, and the repeated message adds no
  // second line.
  EXPECT_EQ(alice.linesWith("⏭ this PC's player reached the end of the song (200 s): the host is "
                            "told"),
            1);
}

// The radio's look-ahead in a song's last 45 s, then the song's end: the song found ahead plays
// next unless a person queued one meanwhile, and the recent songs heard both.
TEST(SongEnd, TheRadioQueuesTheSongItFoundAheadUnlessAPersonQueuedOne) {
  // The Mix answer lists the playing song first and the new one after it, so the radio has to pass
  // over the seed to find its next song.
  const std::string seed = testing::padId("seed"), next = testing::padId("next1"),
                    mine = testing::padId("mine");
  testing::FakeSites sites([&](const testing::FakeRequest&) {
    return testing::FakeAnswer{
        200,
        "OK",
        {},
        testing::mixAnswer("{" + testing::mixEntry(seed, "Seed", "3:20") + "},{" +
                           testing::mixEntry(next, "Next One", "3:45") + "}")};
  });
  for (const bool personQueues : {false, true}) {
    Hosting pc;
    pc.probe->set(next, playable::kPlays);
    pc.app->noteDurationOf(seed, 200000);
    const wire::PlaybackState s = pc.load(seed, "Seed");
    // 170 s into a 200 s song leaves 30 s, which is inside the 45 s look-ahead.
    pc.clock.Set(s.AnchorMs + 170000);
    pc.app->post([&] { pc.app->maybeAutoDjAhead(); });
    ASSERT_TRUE(
        eventually([&] { return pc.linesWith("📻 auto-DJ has the next song ready: ") == 1; }));
    if (personQueues) {
      wire::QueueItem item;
      item.VideoId = mine;
      item.Title = "Mine";
      // A person's song goes before the radio's: adding it makes the radio give up the song it had
      // ready, before the current one ends.
      pc.partyHost()->QueueAdd("Bob", "", item);
      EXPECT_TRUE(pc.logged("PARTY", "📻 auto-DJ let its next song go: the queue has a song now"));
    }
    pc.say(fmt::format(R"({{"m":"ended","seq":{},"vid":"{}","len":200000}})", s.Seq, seed));
    const std::string then = personQueues ? mine : next;
    ASSERT_TRUE(eventually([&] { return pc.state().VideoId == then; })) << personQueues;
    ASSERT_TRUE(drained(*pc.app));
    EXPECT_EQ(pc.linesWith("📻 auto-DJ: Next One [" + next + "] follows " + seed +
                           " (from the Mix, chosen before the song ended, 3:45)"),
              personQueues ? 0 : 1);
    std::vector<std::string> recent;
    // The list is read in work posted to the app, which fills a local by reference, so the drain
    // below must finish before the local is compared or goes out of scope.
    pc.app->post([&] {
      for (const wire::QueueItem& item : pc.app->songs().recentSide().recents())
        recent.push_back(item.VideoId);
    });
    ASSERT_TRUE(drained(*pc.app));
    // Newest first: the song now playing, then the one that ended.
    EXPECT_EQ(recent, (std::vector<std::string>{then, seed}));
  }
}

}  // namespace songend_test
}  // namespace palimbrosa::app
