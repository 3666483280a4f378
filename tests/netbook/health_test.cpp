// The health book: entries and their remembered marks, the counted window, song starts, grades,
// party grades, machines and the hotspot.
#include <gtest/gtest.h>

#include <string>

#include "book_fixture.h"
#include "netbook/health.h"

namespace palimbrosa::netbook {
namespace health_test {

using testing::BookTest;
using testing::InStep;

using HealthEntries = BookTest;

// Leave keeps the marks in gone, and MemberJoin takes them up if the record is at most 600'000 ms
// old. The master's rest survives even a fresh join; an automatic one needs a join that is not
// fresh and automatic rest still on. The host comes back playing.
TEST_F(HealthEntries, RemembersMarksOfADeviceThatComesBackSoon) {
  struct Case {
    const char* name;
    bool restedAuto;
    bool autoOffMeanwhile;
    bool fresh;
    bool isHost;
    int64_t awayMs;
    bool wantResting;
  };
  const Case cases[] = {
      {"the master's rest, back within 9 min", false, false, false, false, 540'000, true},
      {"the master's rest, back at exactly 10 min", false, false, true, false, 600'000, true},
      {"the master's rest, back after 11 min", false, false, false, false, 660'000, false},
      {"an automatic rest over a dropped line", true, false, false, false, 60'000, true},
      {"an automatic rest, a fresh join", true, false, true, false, 60'000, false},
      {"an automatic rest, automatic rest off meanwhile", true, true, false, false, 60'000, false},
      {"the host never comes back resting", false, false, false, true, 60'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(1000);
    Dev& d = h.MemberJoin("a", "A", "10.0.0.2", c.isHost, false, true, Now(), true);
    d.Resting = true;
    d.RestedAuto = c.restedAuto;
    d.NoReturn = true;
    h.Leave("a", Now());
    ASSERT_TRUE(h.gone.contains("a"));
    // Switching off while the device is away must reach its remembered record, or it would come
    // back resting.
    if (c.autoOffMeanwhile) h.SetAuto(false);
    To(1000 + c.awayMs);
    const Dev& back = h.MemberJoin("a", "A", "10.0.0.2", c.isHost, false, true, Now(), c.fresh);
    EXPECT_EQ(back.Resting, c.wantResting);
    EXPECT_EQ(back.RestedAuto, c.wantResting && c.restedAuto);
    if (back.Resting) {
      EXPECT_EQ(back.RestAt, Now());
    }
    // The no-return mark comes back with any young record; an old record is thrown away.
    EXPECT_EQ(back.NoReturn, c.awayMs <= 600'000);
    // The return uses the record up, even one too old to apply, and its place in goneOrder goes
    // with it; the two must stay in step.
    EXPECT_FALSE(h.gone.contains("a"));
    EXPECT_TRUE(h.goneOrder.empty());
  }
}

TEST_F(HealthEntries, TheOldestRememberedDeviceGivesWayToThe33rd) {
  for (int i = 0; i < 33; ++i) {
    const std::string id = "d" + std::to_string(i);
    // Kept is what makes Leave write a record here; a device without marks leaves none and would
    // not fill the list.
    h.MemberJoin(id, "", "", false, false, true, Now(), true).Kept = true;
    h.Leave(id, Now());
  }
  EXPECT_EQ(h.goneOrder.size(), 32u);
  EXPECT_FALSE(h.gone.contains("d0"));
  EXPECT_EQ(h.goneOrder.front(), "d1");
  EXPECT_EQ(h.goneOrder.back(), "d32");
  // A device without marks leaves nothing behind; leaving clears the back watch.
  h.MemberJoin("plain", "", "", false, false, true, Now(), true);
  h.backId = {"plain", true};
  h.Leave("plain", Now());
  EXPECT_FALSE(h.gone.contains("plain"));
  EXPECT_FALSE(h.backId.ok);
}

// Nothing is written for a device that is present or for an empty id. For one that is away a
// record is made as if it had left with the mark, and its next join takes the mark from there.
TEST_F(HealthEntries, RememberKeptOnlyForDevicesNotInTheBook) {
  Join("here");
  h.RememberKept("here", Now());
  h.RememberKept("", Now());
  EXPECT_TRUE(h.gone.empty());
  h.RememberKept("away", Now());
  EXPECT_EQ(h.gone.at("away").flags, kGoneKept);
  To(5000);
  EXPECT_TRUE(Join("away").Kept);
}

// A flip updates only a device that has sent a full report, and returns whether the state changed.
// Going silent is a change; a new drift in the same state is stored in Last but returns false.
TEST_F(HealthEntries, AFlipWithoutAFullReportIsIgnored) {
  Join("a");
  EXPECT_FALSE(h.Flip("a", Now(), Report{.Playing = true, .Flip = true}));
  EXPECT_EQ(D("a").PlayAt, 0);
  EXPECT_FALSE(h.Flip("nobody", Now(), Report{.Playing = true}));
  Net("a", InStep());
  EXPECT_TRUE(h.Flip("a", Now(), Report{.QuietNow = true, .Flip = true}));
  EXPECT_FALSE(h.Flip("a", Now(), Report{.QuietNow = true, .DriftMs = 40, .Flip = true}));
  EXPECT_EQ(D("a").Last->DriftMs, 40);
  EXPECT_EQ(D("a").Last->Transport, TR_WIFI) << "a flip keeps the link facts";
}

using HealthCount = BookTest;

TEST_F(HealthCount, ANewPlayerPageAddsItsTotalsToTheOldOnes) {
  Join("a");
  Net("a", InStep());  // settles it
  To(10'000);
  Net("a", InStep(50'000));
  To(20'000);
  Net("a", InStep(3000));  // a reloaded page starts again from 0
  // A total lower than the one before means a new page, so the 50'000 reached becomes the base and
  // the count goes on as 50'000 + 3000. Without the base the drop would read as negative growth.
  EXPECT_EQ(D("a").stallBase, 50'000);
  EXPECT_EQ(D("a").StallMsIn(Now()), 53'000);
}

// Counting starts at the first report in step or 30 s after joining, whichever comes first, with
// the total at that point as its base. At 40 s this gives 6000 less 4000; settled at 5 s, the
// count at 10 s is 2000 less 1000.
TEST_F(HealthCount, ANewcomerCountsNothingForItsFirst30s) {
  // The stall total at each report; the device stalls from the start.
  const std::pair<int64_t, int64_t> samples[] = {{0, 0},         {5000, 1000},   {10'000, 2000},
                                                 {20'000, 3000}, {30'000, 4000}, {40'000, 6000}};
  struct Case {
    const char* name;
    bool inStepAt5s;
    int64_t at;
    int64_t want;
  };
  const Case cases[] = {
      {"10 s after joining", false, 10'000, 0},
      {"29 s after joining", false, 29'000, 0},
      {"40 s after joining: counted from 30 s", false, 40'000, 2000},
      {"played in step at 5 s: counted from then", true, 10'000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(0);
    Join("a");
    for (const auto& [t, stall] : samples) {
      if (t > c.at) break;
      To(t);
      Report r{.Stalls = 1, .StallMs = stall, .QuietMs = 0};
      r.Playing = r.QuietNow = false;
      if (t == 5000 && c.inStepAt5s) r.Playing = true;
      Net("a", r);
    }
    To(c.at);
    EXPECT_EQ(D("a").StallMsIn(Now()), c.want);
  }
}

TEST_F(HealthCount, TheCountedWindowIsTheLast5Minutes) {
  Join("a");
  Net("a", InStep(0));
  To(1000);
  Net("a", InStep(8000));
  To(302'000);  // the first sample is 302 s old, the second 301 s
  EXPECT_EQ(D("a").StallMsIn(Now()), 0) << "no sample in the window";
  Net("a", InStep(9000));
  EXPECT_EQ(D("a").StallMsIn(Now()), 0) << "one sample in the window";
  To(303'000);
  Net("a", InStep(9500));
  EXPECT_EQ(D("a").StallMsIn(Now()), 500);
  // Growth is taken between the samples inside the span, here 9000 less 8000. A result of -1 means
  // that nothing could be measured and must not be added up as a stall; StallMsIn gives 0 instead.
  EXPECT_EQ(D("a").stallMsBetween(At(1000), At(302'000)), 1000);
  EXPECT_EQ(D("a").stallMsBetween(At(302'000), At(302'500)), -1) << "one sample: nothing measured";
  EXPECT_EQ(D("a").stallMsBetween(At(-5), At(302'000)), -1) << "nothing before the first sample";
}

TEST_F(HealthCount, TheSampleRingKeeps64) {
  Join("a");
  for (int i = 0; i < 70; ++i) {
    To(i * 1000);
    Net("a", InStep(i * 10));
  }
  EXPECT_EQ(D("a").sN, 64);
  // Of samples 0 to 69 the ring holds 6 to 69, so a span from 5 s begins before the first one
  // kept. From 6 s the growth is 690 less 60.
  EXPECT_EQ(D("a").stallMsBetween(At(5000), At(69'000)), -1) << "the oldest six are gone";
  EXPECT_EQ(D("a").stallMsBetween(At(6000), At(69'000)), 630);
}

using HealthStarts = BookTest;

// Start looks the window up by song number: 1 is open, 2 is closed and 9 was never entered, and
// only the first takes a start. A song that never started is bad even with a lateness of 0.
TEST_F(HealthStarts, StartsOfOpenWindowsAreJudged) {
  struct Case {
    const char* name;
    int64_t seq;
    int64_t late;
    bool started;
    bool midSong;
    int wantStarts;
    int wantLate;
  };
  const Case cases[] = {
      {"499 ms late and started: good", 1, 499, true, false, 1, 0},
      {"500 ms late: bad", 1, 500, true, false, 1, 1},
      {"never started: bad at any lateness", 1, 0, false, false, 1, 1},
      {"mid-song: ignored", 1, 900, true, true, 0, 0},
      {"a closed window: ignored", 2, 900, true, false, 0, 0},
      {"an unknown window: ignored", 9, 900, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    Join("a");
    h.Song(1, Now());
    h.Song(2, Now());
    h.songs[1].Closed = true;
    h.Start("a", c.seq, c.late, c.started, c.midSong);
    EXPECT_EQ(D("a").StartsN(), c.wantStarts);
    EXPECT_EQ(D("a").LateStarts(), c.wantLate);
  }
}

// The four starts kept are told apart by song number. The second report for song 5 overwrites its
// entry instead of pushing another out, so the count stays 4 while the late ones go from 0 to 1.
TEST_F(HealthStarts, TheFifthStartPushesOutTheOldest) {
  Join("a");
  for (int64_t seq = 1; seq <= 5; ++seq) {
    h.Song(seq, Now());
    h.Start("a", seq, seq == 1 ? 900 : 0, true, false);
  }
  EXPECT_EQ(D("a").StartsN(), 4);
  EXPECT_EQ(D("a").LateStarts(), 0) << "the bad first start is gone";
  h.Start("a", 5, 800, true, false);  // a second report of a start replaces the first
  EXPECT_EQ(D("a").StartsN(), 4);
  EXPECT_EQ(D("a").LateStarts(), 1);
}

// Seq 1 gives way when 9 is entered. Seeked at 5.5 s ends the windows already due, seqs 2 to 5.
// Paused at 7 s ends seq 6 and drops 7 to 9: seq 7, due at that very moment, still counts as
// ahead. Paused returns whether it ended or dropped a window, so calling it again at once gives
// false.
TEST_F(HealthStarts, WindowsAreKeptEightAndPausesDropTheOnesNotYetDue) {
  for (int64_t seq = 1; seq <= 9; ++seq)
    h.Song(seq, At(seq * 1000));
  h.Song(9, At(1));  // known: not added again
  ASSERT_EQ(h.songs.size(), 8u);
  EXPECT_EQ(h.songs.front().Seq, 2);
  To(5500);
  h.Seeked(Now());
  EXPECT_EQ(h.songs.front().EndedAt, At(5500));
  EXPECT_EQ(h.songs[4].EndedAt, 0) << "seq 6 was not due yet";
  To(7000);
  EXPECT_TRUE(h.Paused(Now()));
  ASSERT_EQ(h.songs.size(), 5u) << "seqs 7, 8 and 9 were still ahead";
  EXPECT_EQ(h.songs.front().EndedAt, At(5500)) << "an earlier end stays";
  EXPECT_EQ(h.songs.back().EndedAt, At(7000));
  EXPECT_FALSE(h.Paused(Now()));

  h.Song(20, At(9000));  // a song right after which the music pauses
  EXPECT_TRUE(h.Paused(Now()));
  EXPECT_EQ(h.songs.back().Seq, 6);
}

using HealthGrades = BookTest;

TEST_F(HealthGrades, DeviceGradesAndReasons) {
  struct Case {
    const char* name;
    Report report;
    int badStarts;
    int64_t silentFor;
    bool resting;
    int wantGrade;
    int wantWhy;
  };
  const Report ethernet{.Transport = TR_ETHERNET,
                        .Rssi = -90,
                        .LinkMbps = 10,
                        .Stalls = 0,
                        .StallMs = 0,
                        .QuietMs = 0,
                        .Playing = true};
  // The link limits are inclusive, so -78 dBm and 24 Mbps are weak, and they apply to Wi-Fi only.
  // An unknown signal does not lower the grade. Missing reports give a reason but no worse grade,
  // and a resting device is not blamed for them.
  const Case cases[] = {
      {"a perfect link", InStep(), 0, 0, false, G_GOOD, 0},
      {"2 bad starts on a perfect link", InStep(), 2, 0, false, G_POOR, W_LATE},
      {"1 bad start", InStep(), 1, 0, false, G_WEAK, W_LATE},
      {"-78 dBm on Wi-Fi", Report{.Transport = TR_WIFI, .Rssi = -78}, 0, 0, false, G_WEAK,
       W_SIGNAL},
      {"-77 dBm on Wi-Fi", Report{.Transport = TR_WIFI, .Rssi = -77}, 0, 0, false, G_GOOD, 0},
      {"24 Mbps on Wi-Fi", Report{.Transport = TR_WIFI, .LinkMbps = 24}, 0, 0, false, G_WEAK,
       W_LINK},
      {"25 Mbps on Wi-Fi", Report{.Transport = TR_WIFI, .LinkMbps = 25}, 0, 0, false, G_GOOD, 0},
      {"Wi-Fi with unknown signal", Report{.Transport = TR_WIFI}, 0, 0, false, G_GOOD, 0},
      {"Ethernet never gets the link bits", ethernet, 0, 0, false, G_GOOD, 0},
      {"no report for 40 s", InStep(), 0, 40'000, false, G_GOOD, W_SILENT},
      {"no report for 35 s", InStep(), 0, 35'000, false, G_GOOD, 0},
      {"resting and silent for 40 s", InStep(), 0, 40'000, true, G_GOOD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(0);
    Join("a");
    Net("a", c.report);
    for (int i = 0; i < c.badStarts; ++i) {
      h.Song(i, Now());
      h.Start("a", i, 900, true, false);
    }
    h.Entry("a")->Resting = c.resting;
    To(c.silentFor);
    EXPECT_EQ(h.Grade(D("a"), Now()), c.wantGrade);
    EXPECT_EQ(h.Reasons(D("a"), Now()), c.wantWhy);
  }
  h = Health{};
  Join("new");
  EXPECT_EQ(h.Grade(D("new"), Now()), G_UNKNOWN) << "no report and no starts";
  EXPECT_EQ(h.Reasons(D("new"), Now()), 0);
}

// Stall is weak from 4 s and poor from 15 s, silence from 10 s and 30 s. The two are not added up:
// just under both poor limits the device stays weak, with both reason bits set.
TEST_F(HealthGrades, StallAndSilenceGrade) {
  struct Case {
    int64_t stall;
    int64_t quiet;
    int want;
    int why;
  };
  const Case cases[] = {
      {3999, 9999, G_GOOD, 0},      {4000, 0, G_WEAK, W_STALL},
      {0, 10'000, G_WEAK, W_QUIET}, {15'000, 0, G_POOR, W_STALL},
      {0, 30'000, G_POOR, W_QUIET}, {14'999, 29'999, G_WEAK, W_STALL | W_QUIET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stall << " ms stalled, " << c.quiet << " ms silent");
    h = Health{};
    To(0);
    Join("a");
    // Settles the device at 0 with totals of 0, so that the second report counts in full.
    Net("a", InStep());
    To(10'000);
    Net("a", InStep(c.stall, c.quiet));
    EXPECT_EQ(h.Grade(D("a"), Now()), c.want);
    EXPECT_EQ(troubleGrade(D("a"), Now()), c.want);
    EXPECT_EQ(h.Reasons(D("a"), Now()), c.why);
  }
}

// A closed window as Party needs it: the due time and the two counts are enough, so Who and
// EndedAt stay unset.
netbook::Song Closed(int64_t seq, int64_t dueAt, int trouble, int counted) {
  return netbook::Song{
      .Seq = seq, .DueAt = dueAt, .Closed = true, .Trouble = trouble, .Counted = counted};
}

TEST_F(HealthGrades, PartyGradeFromRecentWindows) {
  struct Case {
    const char* name;
    std::vector<netbook::Song> songs;
    int64_t now;
    int wantParty;
    int wantShared;
    int wantWhy;
  };
  const int64_t t = At(3'000'000);
  // A window with 2 of 3 in trouble is shared; one with 2 of 2 only strains the party, without a
  // reason bit. Two shared windows among the last three closed ones mean overload if both were due
  // within 20 minutes. The open window takes no place among the three, however troubled, so
  // windows 1 to 3 still give 2.
  const Case cases[] = {
      {"no windows", {}, t, P_OK, 0, 0},
      {"a thin window", {Closed(1, t - 60'000, 2, 2)}, t, P_STRAINED, 0, 0},
      {"one shared window", {Closed(1, t - 60'000, 2, 3)}, t, P_STRAINED, 1, PW_SHARED},
      {"two shared windows within 20 min",
       {Closed(1, t - 1'200'000, 2, 3), Closed(2, t - 60'000, 3, 5)},
       t,
       P_OVERLOADED,
       2,
       PW_SHARED},
      {"the older of two shared windows 21 min old",
       {Closed(1, t - 1'260'000, 2, 3), Closed(2, t - 60'000, 3, 5)},
       t,
       P_STRAINED,
       1,
       PW_SHARED},
      {"two shared windows behind three clean ones",
       {Closed(1, t - 300'000, 2, 3), Closed(2, t - 250'000, 2, 3), Closed(3, t - 200'000, 0, 3),
        Closed(4, t - 150'000, 0, 3), Closed(5, t - 100'000, 0, 3)},
       t,
       P_OK,
       0,
       0},
      {"an open window is passed over",
       {Closed(1, t - 300'000, 2, 3), Closed(2, t - 250'000, 2, 3), Closed(3, t - 200'000, 0, 3),
        netbook::Song{.Seq = 4, .DueAt = t - 10'000, .Trouble = 5, .Counted = 5}},
       t,
       P_OVERLOADED,
       2,
       PW_SHARED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.songs = c.songs;
    EXPECT_EQ(h.Party(c.now), c.wantParty);
    EXPECT_EQ(h.SharedRecent(c.now), c.wantShared);
    EXPECT_EQ(h.PartyReasons(c.now), c.wantWhy);
  }
}

// The windows are still open, so the strain comes from the device itself: two bad starts make it
// poor. Resting takes it out of the party grade, but not out of the search for a hotspot.
TEST_F(HealthGrades, APoorDeviceStrainsThePartyUnlessItRests) {
  Join("a");
  Net("a", InStep());
  for (int64_t seq = 1; seq <= 2; ++seq) {
    h.Song(seq, Now());
    h.Start("a", seq, 900, true, false);
  }
  EXPECT_EQ(h.Party(Now()), P_STRAINED);
  EXPECT_EQ(h.PartyReasons(Now()), PW_POOR);
  h.Entry("a")->Resting = true;
  EXPECT_EQ(h.Party(Now()), P_OK);
  EXPECT_EQ(h.PartyReasons(Now()), 0);
  // A metered Wi-Fi link anywhere, resting devices included, is a phone's hotspot.
  Net("a", Report{.Transport = TR_WIFI, .Metered = 1});
  EXPECT_EQ(h.PartyReasons(Now()), PW_HOTSPOT);
}

using HealthMachines = BookTest;

TEST_F(HealthMachines, ActiveCountsMachinesNotEntries) {
  struct Row {
    const char* id;
    const char* ip;
    const char* peer;
    bool resting;
    bool out;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int want;
  };
  const Case cases[] = {
      {"a phone over IPv6 claiming another line's IPv4 is that machine",
       {{"v4", "192.168.1.20", "192.168.1.20", false, false},
        {"v6", "192.168.1.20", "fe80::1", false, false}},
       1},
      {"a claimed address no line comes from counts apart",
       {{"v4", "192.168.1.20", "192.168.1.20", false, false},
        {"v6", "192.168.1.21", "fe80::1", false, false}},
       2},
      {"a link-local claim is not taken",
       {{"v4", "169.254.1.2", "169.254.1.2", false, false},
        {"v6", "169.254.1.2", "fe80::1", false, false}},
       2},
      {"two entries from one address",
       {{"a", "10.0.0.2", "10.0.0.2", false, false}, {"b", "10.0.0.3", "10.0.0.2", false, false}},
       1},
      {"loopback and the host's own entry count by id",
       {{"host", "", "", false, false},
        {"a", "", "127.0.0.1", false, false},
        {"b", "", "::1", false, false}},
       3},
      {"resting and stepped-out devices are not counted",
       {{"a", "10.0.0.2", "10.0.0.2", true, false},
        {"b", "10.0.0.3", "10.0.0.3", false, true},
        {"c", "10.0.0.4", "10.0.0.4", false, false}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    for (const Row& r : c.rows) {
      Dev& d = Join(r.id, r.ip, r.peer);
      d.Peer = r.peer;
      d.Resting = r.resting;
      d.Out = r.out;
    }
    EXPECT_EQ(h.Active(), c.want);
  }
}

// There are two signs of a hotspot: another device names its address as gateway, or it reports
// sharing. The second wins, so the answer moves from gw to sharer although c still names gw.
TEST_F(HealthMachines, TheHotspotPrefersADeviceThatSharesItsConnection) {
  Join("gw", "192.168.43.1");
  Join("sharer", "192.168.43.7");
  Join("c", "192.168.43.9");
  EXPECT_FALSE(h.hotspotId().ok);
  Net("c", Report{.Gateway = "192.168.43.1"});
  EXPECT_EQ(h.hotspotId().id, "gw") << "another device's gateway";
  Net("sharer", Report{.Sharing = 1});
  EXPECT_EQ(h.hotspotId().id, "sharer");
  // A device is not its own gateway's hotspot.
  h = Health{};
  Join("self", "192.168.43.1");
  Net("self", Report{.Gateway = "192.168.43.1"});
  EXPECT_FALSE(h.hotspotId().ok);
}

// The part before the semicolon covers the counted window, the part after it the last report's own
// totals. Here they agree, because counting began at 0 with totals of 0: 4321 ms shows as 4.3 s in
// both. A device without a report, such as b, gets no second part.
TEST_F(HealthGrades, DescribeNamesStartsTotalsAndTheLastReport) {
  Join("a");
  Net("a", InStep());
  h.Song(1, Now());
  h.Start("a", 1, 700, true, false);
  To(40'000);
  Net("a", Report{.Transport = TR_ETHERNET, .Stalls = 2, .StallMs = 4321, .QuietMs = 12'345});
  EXPECT_EQ(h.Describe(D("a"), Now()),
            "1 late of its last 1 starts, 4.3 s stalled and 12.3 s silent out of step in 5 min; "
            "Ethernet · 2 stalls, 4.3 s stalled, 12.3 s silent out of step so far");
  Join("b");
  EXPECT_EQ(h.Describe(D("b"), Now()),
            "0 late of its last 0 starts, 0.0 s stalled and 0.0 s silent out of step in 5 min");
}

// The device a rests by the master's word and is not listed. The other, c, leaves with an
// automatic rest and a no-return mark; switching off strips only the first from its record.
TEST_F(HealthEntries, AutoRestedListsInEntryOrderAndSwitchingOffStripsMemories) {
  Join("a").Resting = true;
  Dev& b = Join("b");
  b.Resting = b.RestedAuto = true;
  Dev& c = Join("c");
  c.Resting = c.RestedAuto = true;
  EXPECT_EQ(h.AutoRested(), (std::vector<std::string>{"b", "c"}));
  h.Entry("c")->NoReturn = true;
  h.Leave("c", Now());
  h.SetAuto(false);
  EXPECT_FALSE(h.autoRest);
  EXPECT_EQ(h.gone.at("c").flags, kGoneNoReturn) << "the no-return mark stays";
}

// After a rest the device is a newcomer again: not settled, with its 30 s running from now, so
// that catching up is not counted. The call must also bear an id that is not in the book.
TEST_F(HealthEntries, ARestEndedCountsAfresh) {
  Join("a");
  Net("a", InStep());
  ASSERT_EQ(D("a").settledAt, Now());
  To(90'000);
  h.RestEnded("a", Now());
  EXPECT_EQ(D("a").settledAt, kNotSettled);
  EXPECT_EQ(D("a").settleFrom, Now());
  h.RestEnded("nobody", Now());
}

}  // namespace health_test
}  // namespace palimbrosa::netbook
