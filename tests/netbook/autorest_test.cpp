// Automatic rest and bring-back: scripts of song windows on a party, each with the verdicts Tick
// gives and their texts, the counting of a closing window, the choice of the worst device, and
// the excuse window after stepping back in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "book_fixture.h"
#include "netbook/health.h"

namespace palimbrosa::netbook {
namespace autorest_test {

using testing::BookTest;
using testing::InStep;

// What Tick should say at the close of one window.
struct Want {
  int action = kTickNothing;
  std::string id{};
  std::string why{};  // exact text; empty matches any text of a nothing
};

// One song of a script: the devices whose start goes badly, and how long after the previous
// song it is due.
struct Window {
  std::vector<std::string> troubled;
  Want want{};
  // Must stay above 42'000: Song leaves the clock 42 s past the due time, and a shorter gap would
  // set it back for the next song.
  int64_t gapMs = 90'000;
};

// The host H and members A..E, each on its own machine, every one reporting in step at 0.
class AutoRest : public BookTest {
 protected:
  void SetUp() override { Make({"A", "B", "C", "D", "E"}); }

  void Make(const std::vector<std::string>& members) {
    // A new book drops the move counters and the watch too, so a case can start over. The host has
    // no address and counts by its id, the members get one address each: six entries, six
    // machines. The report at 0 settles each device before the first song.
    h = Health{};
    To(0);
    h.MemberJoin("H", "", "", true, false, true, Now(), true);
    Net("H", InStep());
    int n = 2;
    for (const std::string& id : members) {
      Join(id, "10.0.0." + std::to_string(n++));
      Net(id, InStep());
    }
    due_ = 0;
    seq_ = 0;
  }

  // A song due gapMs after the last, started by every device that is not resting (badly by the
  // troubled ones), and the tick at which its window closes.
  TickVerdict Song(const std::vector<std::string>& troubled, int64_t gapMs = 90'000) {
    // The order matters: starts must be reported while the window is open, since a closed one
    // ignores them, and the tick falls exactly when it closes. With the default gap the first song
    // is due at 90 s and judged at 132 s.
    due_ += gapMs;
    To(due_);
    h.Song(++seq_, Now());
    for (const std::string& id : h.order) {
      if (D(id).Resting) continue;
      const bool bad = std::find(troubled.begin(), troubled.end(), id) != troubled.end();
      h.Start(id, seq_, bad ? 900 : 0, true, false);
    }
    To(due_ + 42'000);
    const TickVerdict v = h.Tick(Now());
    Carry(v);
    return v;
  }

  // The host's part: rest or bring back as told.
  void Carry(const TickVerdict& v) {
    Dev* d = h.Entry(v.id);
    if (d == nullptr) return;
    if (v.action == kTickRest) {
      d->Resting = d->RestedAuto = true;
      d->RestAt = Now();
    } else if (v.action == kTickBack) {
      d->Resting = d->RestedAuto = false;
      // Clearing the flags is not enough: RestEnded makes the device settle again, so that the
      // stall of getting back into the song is not held against it.
      h.RestEnded(v.id, Now());
    }
  }

  void Play(const std::vector<Window>& script) {
    for (size_t i = 0; i < script.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "song " << i + 1);
      const Window& w = script[i];
      const TickVerdict v = Song(w.troubled, w.gapMs);
      EXPECT_EQ(v.action, w.want.action);
      EXPECT_EQ(v.id, w.want.id);
      if (w.want.action != kTickNothing || !w.want.why.empty()) {
        EXPECT_EQ(v.why, w.want.why);
      }
    }
  }

  // The seconds are fixed at 0.0 because the devices of a script report once, at 0, without stall
  // or silence. Overloaded("B", 2, 3) reads 2 of the last 3 songs, and 2 late of its last 3
  // starts. Starts stop at 4, the number a device keeps.
  std::string Overloaded(const std::string& id, int late, int starts, int shared = 2,
                         int recent = 3) {
    return std::to_string(shared) + " of the last " + std::to_string(recent) +
           " songs started badly on 2+ devices at once — the connection is overloaded; " + id +
           " is the most troubled (" + std::to_string(late) + " late of its last " +
           std::to_string(starts) +
           " starts, 0.0 s stalled and 0.0 s silent out of step in 5 min; Wi-Fi · 0 stalls, 0.0 s "
           "stalled, 0.0 s silent out of step so far)";
  }

  int64_t due_ = 0;
  int64_t seq_ = 0;
};

const std::string kBackB = "3 songs in a row started well — B comes back (one at a time)";

// With song 3, two of the last three songs are shared and the party is overloaded. By then B has 2
// bad starts of 3, while C and D have one each, so B is the one to rest.
TEST_F(AutoRest, TheMostTroubledDeviceRestsWhenTheConnectionIsOverloaded) {
  Play({
      {{}},
      {{"B", "C"}},  // one shared window: strained
      {{"B", "D"}, {kTickRest, "B", Overloaded("B", 2, 3)}},
  });
  EXPECT_TRUE(D("B").Resting);
  EXPECT_FALSE(D("B").NoReturn);
  EXPECT_EQ(h.lastParty, P_OVERLOADED);
  ASSERT_EQ(h.justClosed.size(), 1u);
  EXPECT_EQ(h.justClosed[0].Who, (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(h.justClosed[0].Counted, 6);
}

// Both cases share six songs: B rests at the third and returns at the sixth. Overload two songs
// after the return is still within the watch, so B itself is blamed and barred; at three songs the
// ordinary choice of the worst device applies, and B rests without the bar.
TEST_F(AutoRest, ARestedDeviceComesBackAndIsWatched) {
  struct Case {
    const char* name;
    std::vector<Window> after;  // the songs after B came back
    bool wantNoReturn;
  };
  const Case cases[] = {
      {"overloaded again 2 songs after its return: it rests for good",
       {{{"B", "C"}},
        {{"B", "D"},
         {kTickRest, "B",
          "the connection was overloaded again within 2 song(s) of B coming back — it rests "
          "again, until the master brings it back"}},
        {{}},
        {{}},
        {{}},
        {{}}},  // never brought back by the book
       true},
      {"overloaded 3 songs after its return: the worst device rests instead",
       {{{}}, {{"B", "C"}}, {{"B", "D"}, {kTickRest, "B", Overloaded("B", 3, 4)}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({"A", "B", "C", "D", "E"});
    Play({
        {{}},
        {{"B", "C"}},
        {{"B", "D"}, {kTickRest, "B", Overloaded("B", 2, 3)}},
        {{}},  // the two shared songs are still recent: overloaded, but right after a move
        {{}},
        {{}, {kTickBack, "B", kBackB}},  // 3 clean songs and 270 s after the rest
    });
    EXPECT_EQ(h.backId.id, "B");
    // In the second case B has 3 late of 4 starts, though it started only three songs since its
    // return: the bad start of song 3 is still kept, followed by one good and two bad. A rest does
    // not clear the starts.
    Play(c.after);
    EXPECT_TRUE(D("B").Resting);
    EXPECT_EQ(D("B").NoReturn, c.wantNoReturn);
  }
}

TEST_F(AutoRest, BringBackNeedsThreeCleanSongsTwoSongsAndFourMinutes) {
  struct Case {
    const char* name;
    int64_t gapMs;
    int songsForC;  // songs after B's return until C's
  };
  const Case cases[] = {
      {"songs every 130 s: 2 songs", 130'000, 2},
      {"songs every 60 s: 4 minutes", 60'000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({"A", "B", "C", "D", "E"});
    for (const auto& [id, at] : {std::pair{"C", 200}, std::pair{"B", 100}, std::pair{"D", 50}}) {
      Dev& d = *h.Entry(id);
      d.Resting = true;
      d.RestedAuto = std::string(id) != "D";  // D rests by the master's word
      d.RestAt = At(at);
    }
    // The rests above are set by hand, so the book has made no move yet and has none to wait for:
    // B returns at 222 s, less than four minutes after it began to rest.
    Play({{{}, {}, 60'000}, {{}, {}, 60'000}, {{}, {kTickBack, "B", kBackB}, 60'000}});
    // After B's return C needs both two songs and 240 s. At 130 s a song, two songs give 260 s and
    // meet both; at 60 s, two songs give only 120 s and the fourth reaches exactly 240 s. The
    // windows before the last want nothing, so an earlier return fails.
    std::vector<Window> more(c.songsForC, Window{{}, {}, c.gapMs});
    // A return does not break the run of good songs, so the text counts 5 or 7.
    more.back().want = {kTickBack, "C",
                        std::to_string(3 + c.songsForC) +
                            " songs in a row started well — C comes back (one at a time)"};
    Play(more);
    Play({{{}}, {{}}, {{}}, {{}}});  // the master's rest is never ended by the book
    EXPECT_TRUE(D("D").Resting);
  }
}

// A resting device that must play is brought back at once, even with automatic rest off. Except
// for own mobile data, the cases leave RestedAuto unset: the master's own rest gives way too. In
// the named case B is also kept, but holding the deck is the reason given.
TEST_F(AutoRest, CompulsoryReturns) {
  struct Case {
    const char* name;
    std::function<void(Dev&)> make;
    bool autoOn;
    std::string why;
  };
  const std::string tail = " now — a resting device cannot, so it plays again";
  const Case cases[] = {
      {"the host", [](Dev& d) { d.Host = true; }, true, "B hosts the party" + tail},
      {"the master", [](Dev& d) { d.Master = true; }, true, "B holds the deck" + tail},
      {"the master, automatic rest off", [](Dev& d) { d.Master = true; }, false,
       "B holds the deck" + tail},
      {"the singer", [](Dev& d) { d.Singer = true; }, false, "B has the mic" + tail},
      {"kept", [](Dev& d) { d.Kept = true; }, true, "B is kept playing by the master" + tail},
      {"named", [](Dev& d) { d.Kept = d.Master = true, d.Name = "Bea"; }, true,
       "Bea holds the deck" + tail},
      {"on its own mobile data",
       [](Dev& d) {
         // Own mobile data ends only an automatic rest; without this flag Tick would decide
         // nothing, as at the end of the test.
         d.RestedAuto = true;
         d.Last->OwnData = 1;
       },
       false,
       "B streams on its own mobile data now — it loads the hotspot no more, so it plays again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({"A", "B", "C", "D", "E"});
    h.SetAuto(c.autoOn);
    Dev& b = *h.Entry("B");
    b.Resting = true;
    c.make(b);
    const TickVerdict v = h.Tick(Now());  // no window closed: a return needs none
    EXPECT_EQ(v.action, kTickBack);
    EXPECT_EQ(v.id, "B");
    EXPECT_EQ(v.why, c.why);
    EXPECT_EQ(h.songsSinceMove, kLongAgoSongs) << "a compulsory return is not a move";
  }
  // A master's rest on its own mobile data is the master's to end.
  Make({"A", "B"});
  Dev& b = *h.Entry("B");
  b.Resting = true;
  b.Last->OwnData = 1;
  EXPECT_EQ(h.Tick(Now()).action, kTickNothing);
}

// Song 3 makes three shared songs of three, yet nobody rests so soon after B. At song 4 C and D
// both have 3 late of 4 starts, equal stall and the same joining time, so D, the later in entry
// order, is chosen.
TEST_F(AutoRest, AfterAMoveTheNextRestWaitsTwoSongs) {
  Play({
      {{"B", "C"}},
      {{"B", "D"}, {kTickRest, "B", Overloaded("B", 2, 2, 2, 2)}},
      {{"C", "D"}},  // overloaded, one song after the move
      {{"C", "D"}, {kTickRest, "D", Overloaded("D", 3, 4, 3)}},
  });
}

TEST_F(AutoRest, AutomaticRestOffDecidesNothing) {
  h.SetAuto(false);
  Play({{{"B", "C"}}, {{"B", "D"}}, {{"B", "D"}}});
  EXPECT_FALSE(D("B").Resting);
  EXPECT_EQ(h.lastParty, P_OVERLOADED);
}

TEST_F(AutoRest, AFewMachinesAreNotThinnedUnlessTheTroubledOneIsSteppedOut) {
  Make({"A", "B"});
  Play({{{"A", "B"}}, {{"A", "B"}}, {{"A", "B"}}});
  EXPECT_FALSE(h.AnyRestable(Now()));
  // The host, A and B are three machines, too few to lose one that is heard; stepping out makes B
  // a candidate. It still counts in the window: song 4 has only A and B in trouble, and is shared
  // only because both are counted.
  h.Entry("B")->Out = true;
  EXPECT_TRUE(h.AnyRestable(Now()));
  Play({{{"A", "B"},
         {kTickRest, "B",
          "3 of the last 3 songs started badly on 2+ devices at once — the connection is "
          "overloaded; B is stepped out (heard by nobody) and in trouble (4 late of its last 4 "
          "starts, 0.0 s stalled and 0.0 s silent out of step in 5 min; Wi-Fi · 0 stalls, 0.0 s "
          "stalled, 0.0 s silent out of step so far)"}}});
}

TEST_F(AutoRest, ARefusedRestIsUndone) {
  Play({{{"B", "C"}}});
  To(due_ + 100'000);
  const int64_t songsBefore = h.songsSinceMove;
  const int64_t movedBefore = h.lastMoveAt;
  Play({{{"B", "D"}, {kTickRest, "B", Overloaded("B", 2, 2, 2, 2)}}});
  h.Entry("B")->Resting = false;  // the host refused
  h.MoveRefused();
  // Only the reset made by the move is undone. The song that closed with it still counts, hence
  // one more than before.
  EXPECT_EQ(h.songsSinceMove, songsBefore + 1);
  EXPECT_EQ(h.lastMoveAt, movedBefore);
  EXPECT_EQ(h.Tick(Now()).id, "B") << "the next tick decides again";

  // A refused return to rest restores the no-return mark and the watch.
  Make({"A", "B", "C", "D", "E"});
  Play({{{}}, {{}}, {{}}});
  Dev& b = *h.Entry("B");
  // Stands for B having just come back, without playing out a rest. Two shared songs later it is
  // still within the watch.
  h.backId = {"B", true};
  h.songsSinceBack = 0;
  Play({{{"B", "C"}},
        {{"B", "D"},
         {kTickRest, "B",
          "the connection was overloaded again within 2 song(s) of "
          "B coming back — it rests again, until the master brings "
          "it back"}}});
  EXPECT_TRUE(b.NoReturn);
  b.Resting = false;
  h.MoveRefused();
  EXPECT_FALSE(b.NoReturn);
  EXPECT_EQ(h.backId.id, "B");
  // The same when the device left meanwhile: its remembered record loses the mark.
  h.Tick(Now());
  // The tick before this has decided the same rest again, so there is a move to refuse when B
  // leaves. With its entry gone, the mark must be cleared in the remembered record.
  h.Leave("B", Now());
  ASSERT_TRUE(h.gone.contains("B"));
  h.MoveRefused();
  EXPECT_EQ(h.gone.at("B").flags & kGoneNoReturn, 0);
}

// ---- How a closing window counts ----

using AutoRestWindow = BookTest;

// Device s, on a machine of its own, reports playing in step with these stall totals at these
// times; judged by its stall only.
void Stalls(AutoRestWindow& t, std::initializer_list<std::pair<int64_t, int64_t>> samples) {
  if (t.h.Entry("s") == nullptr) t.Join("s", "10.0.0.9");
  for (const auto& [at, total] : samples) {
    t.To(at);
    t.Net("s", InStep(total));
  }
}

TEST_F(AutoRestWindow, AWindowClosesAt42s) {
  h.Song(1, At(0));
  To(41'999);
  h.Tick(Now());
  EXPECT_FALSE(h.songs[0].Closed);
  EXPECT_TRUE(h.justClosed.empty());
  To(42'000);
  h.Tick(Now());
  EXPECT_TRUE(h.songs[0].Closed);
  EXPECT_EQ(h.justClosed.size(), 1u);
  h.Tick(Now());
  EXPECT_TRUE(h.justClosed.empty()) << "each tick lists only its own";
}

// Song 1 is entered at 0 but due at 100 s, so make can act on either side of that time; late joins
// 1 ms after it. The device a2 has an address of its own but comes from a's line, so the pair
// counts once, under the first id.
TEST_F(AutoRestWindow, WhoCountsInAWindow) {
  struct Case {
    const char* name;
    std::function<void(AutoRestWindow&)> make;  // before the window, due at 100 s
    bool badStarts;                             // every device reports a bad start
    int counted;
    int trouble;
    std::vector<std::string> who;
  };
  // Stall is trouble from 1000 ms, measured by samples within the song's own span. With song 2 due
  // at 125 s, the sample at 130 s lies past the end and song 1 is judged on the 500 ms seen by 120
  // s. A pause at 115 s cuts it off the same way.
  const Case cases[] = {
      {"two devices of one machine count once",
       [](AutoRestWindow& t) {
         t.Join("a", "10.0.0.2");
         t.Join("a2", "10.0.0.3", "10.0.0.2");
       },
       true,
       1,
       1,
       {"a"}},
      {"late joiners, resting devices and devices on their own data are not counted",
       [](AutoRestWindow& t) {
         t.Join("rest", "10.0.0.2").Resting = true;
         t.Join("own", "10.0.0.3");
         t.Net("own", Report{.OwnData = 1});
         t.Join("ok", "10.0.0.4");
         t.To(100'001);
         t.Join("late", "10.0.0.5");
       },
       true,
       1,
       1,
       {"ok"}},
      {"nothing to judge", [](AutoRestWindow& t) { t.Join("x", "10.0.0.2"); }, false, 0, 0, {}},
      {"a stall of 1 s in the song is trouble",
       [](AutoRestWindow& t) {
         Stalls(t, {{0, 0}, {110'000, 1000}});
       },
       false,
       1,
       1,
       {"s"}},
      {"a stall of 999 ms is not",
       [](AutoRestWindow& t) {
         Stalls(t, {{0, 0}, {110'000, 999}});
       },
       false,
       1,
       0,
       {}},
      {"a stall after the next song was due is not this song's",
       [](AutoRestWindow& t) {
         t.h.Song(2, At(125'000));
         Stalls(t, {{0, 0}, {120'000, 500}, {130'000, 5000}});
       },
       false,
       1,
       0,
       {}},
      {"a stall after the song was paused is not this song's",
       [](AutoRestWindow& t) {
         Stalls(t, {{0, 0}, {110'000, 500}});
         t.h.Paused(At(115'000));
         Stalls(t, {{130'000, 5000}});
       },
       false,
       1,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(0);
    h.Song(1, At(100'000));
    c.make(*this);
    if (c.badStarts) {
      for (const std::string& id : h.order)
        h.Start(id, 1, 900, true, false);
    }
    const int cleanBefore = h.cleanRun;
    To(142'000);
    h.Tick(Now());
    ASSERT_EQ(h.justClosed.size(), 1u);
    const netbook::Song& w = h.justClosed[0];
    EXPECT_EQ(w.Seq, 1);
    EXPECT_EQ(w.Counted, c.counted);
    EXPECT_EQ(w.Trouble, c.trouble);
    EXPECT_EQ(w.Who, c.who);
    // One device in trouble does not make a shared song, so the run grows in the troubled cases
    // too.
    EXPECT_EQ(h.cleanRun, cleanBefore + 1);
  }
}

// ---- The worst device ----

using AutoRestWorst = BookTest;

// The keys in order are stepping out, grade, stall, joining time and entry order. Two bad starts
// grade poor, one weak. Stalls of 3000 and 2000 ms stay below the 4000 ms at which stall alone
// grades, so both devices stay weak and the stall only breaks the tie.
TEST_F(AutoRestWorst, TieBreaks) {
  struct Row {
    const char* id;
    int64_t joinedAt;
    int badStarts;
    int64_t stallMs;
    bool out;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"nobody in trouble", {{"a", 0, 0, 0, false}, {"b", 0, 0, 3999, false}}, ""},
      {"the higher grade", {{"a", 0, 2, 0, false}, {"b", 0, 1, 0, false}}, "a"},
      {"the same grade: more stall", {{"a", 0, 1, 3000, false}, {"b", 0, 1, 2000, false}}, "a"},
      {"the same stall: the later joined", {{"a", 10, 1, 0, false}, {"b", 0, 1, 0, false}}, "a"},
      {"a full tie: the later in entry order", {{"a", 0, 1, 0, false}, {"b", 0, 1, 0, false}}, "b"},
      {"stepped out before a higher grade", {{"a", 0, 2, 0, false}, {"b", 0, 1, 0, true}}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    h.Song(1, At(0));
    h.Song(2, At(0));
    for (const Row& r : c.rows) {
      To(r.joinedAt);
      Dev& d = Join(r.id, "", "");
      // Back to 0, so that the two reports fall at the same times whatever the joining time: the
      // first settles the device, the second carries the stall to be counted.
      To(0);
      d.joinedAt = At(0) + r.joinedAt;
      Net(r.id, InStep(0));
      To(60'000);
      Net(r.id, InStep(r.stallMs));
      for (int s = 0; s < r.badStarts; ++s)
        h.Start(r.id, s + 1, 900, true, false);
      d.Out = r.out;
    }
    const Dev* w = h.worst(Now(), {});
    EXPECT_EQ(w == nullptr ? "" : w->Id, c.want);
  }
}

TEST_F(AutoRestWorst, OnlyDevicesThatMayRest) {
  struct Case {
    const char* name;
    std::function<void(Dev&)> make;
    bool hotspot;
  };
  const Case cases[] = {
      {"the host", [](Dev& d) { d.Host = true; }, false},
      {"the master", [](Dev& d) { d.Master = true; }, false},
      {"the singer", [](Dev& d) { d.Singer = true; }, false},
      {"kept", [](Dev& d) { d.Kept = true; }, false},
      {"resting", [](Dev& d) { d.Resting = true; }, false},
      {"on its own mobile data", [](Dev& d) { d.Last->OwnData = 1; }, false},
      {"the hotspot", [](Dev&) {}, true},
      {"an app that cannot rest", [](Dev& d) { d.CanRest = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    h.Song(1, Now());
    h.Song(2, Now());
    Join("a");
    Net("a", InStep());
    h.Start("a", 1, 900, true, false);
    h.Start("a", 2, 900, true, false);
    // Proves that a is a candidate before the change, so that the null below comes from the
    // change. With one machine in the book it also shows that worst does not check how many play.
    ASSERT_NE(h.worst(Now(), {}), nullptr);
    c.make(*h.Entry("a"));
    EXPECT_EQ(h.worst(Now(), c.hotspot ? optId{"a", true} : optId{}), nullptr);
  }
}

TEST_F(AutoRestWorst, ASteppedOutDeviceInTroubledSongsIsACandidateWithAGoodGrade) {
  Join("a", "10.0.0.2");
  Net("a", InStep());
  h.songs.push_back(netbook::Song{
      .Seq = 1, .DueAt = Now(), .Closed = true, .Trouble = 2, .Counted = 3, .Who = {"a"}});
  // Being named in a shared song is not enough for a device with a good grade while it is heard;
  // once it is out, that one song makes it a candidate.
  EXPECT_EQ(h.worst(Now(), {}), nullptr);
  h.Entry("a")->Out = true;
  ASSERT_NE(h.worst(Now(), {}), nullptr);
  EXPECT_EQ(h.troubleSongs(D("a"), Now()), 1);
}

// ---- The excuse window ----

using ExcuseWindow = BookTest;

// Each second since stepping back in excuses up to one second of stall and of silence. The report
// comes 10 s in, so 6 s are excused whole and 14 s leave 4 s. Playing in step at 25 s ends the
// window early: 5 s are excused, and 1 s of 6 counts.
TEST_F(ExcuseWindow, CatchingUpAfterSteppingBackInIsExcused) {
  struct Case {
    const char* name;
    int64_t growth;  // the stall total's growth reported 10 s after stepping back in
    bool flipInStepAt5s;
    bool excuse;
    int64_t counted;
  };
  const Case cases[] = {
      {"all of 6 s", 6000, false, true, 0},
      {"10 s of 14 s", 14'000, false, true, 4000},
      {"played in step at 5 s: 5 s of 6 s", 6000, true, true, 1000},
      {"nothing to excuse", 6000, false, false, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h = Health{};
    To(0);
    Join("a");
    Net("a", InStep(1000));
    To(20'000);
    h.Returned("a", Now(), c.excuse);
    if (c.flipInStepAt5s) {
      To(25'000);
      h.Flip("a", Now(), Report{.Playing = true, .Flip = true});
    }
    To(30'000);
    Net("a", Report{.Stalls = 1, .StallMs = 1000 + c.growth, .QuietMs = c.growth});
    EXPECT_EQ(D("a").StallMsIn(Now()), c.counted);
    EXPECT_EQ(D("a").QuietMsIn(Now()), c.counted);
  }
}

TEST_F(ExcuseWindow, AWindowNoSampleCoveredIsOwedToTheNextReport) {
  Join("a");
  Net("a", InStep(0));
  To(10'000);
  h.Returned("a", Now(), true);
  To(50'000);  // the first window ran out unsampled; a second step back in
  h.Returned("a", Now(), true);
  // A window lasts 30 s, here from 10 s to 40 s, so 30 s are owed although 40 s have passed.
  EXPECT_EQ(D("a").retOwe, 30'000);
  h.Returned("a", At(55'000), true);  // inside the open window: nothing
  EXPECT_EQ(D("a").retFrom, At(50'000));
  To(60'000);
  Net("a", Report{.Stalls = 1, .StallMs = 45'000, .QuietMs = 0});
  // Of the 45 s of growth 5 s are left to count. The debt is used once and then cleared.
  EXPECT_EQ(D("a").excStall, 40'000) << "30 s owed and 10 s of the open window";
  EXPECT_EQ(D("a").retOwe, 0);
}

}  // namespace autorest_test
}  // namespace palimbrosa::netbook
