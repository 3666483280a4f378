/*
 * Runs the auto-DJ against a hand-made host PC and checks what it queues, logs and tells the
 * person there. The fixture supplies facts, clock, settings and song lists through callbacks, and
 * stores posted work instead of running it. A usual turn ends the song, asks the radio to follow
 * it, then lands the search, so a test can change the facts between asking and landing. The
 * look-ahead takes the same path while the song still plays. The last test calls the picking
 * function directly, without the fixture.
 */
#include "app/songs/radio.h"

#include <gtest/gtest.h>

#include <deque>

#include "next_answers.h"

namespace palimbrosa::app {
namespace radio_test {

std::string vid(const std::string& stem) { return testing::padId(stem); }

wire::PlaybackState song(const std::string& id, int64_t seq, bool playing = false,
                         std::string title = "") {
  wire::PlaybackState s;
  s.VideoId = id;
  s.Title = std::move(title);
  s.Seq = seq;
  s.Playing = playing;
  return s;
}

// A host PC around the radio: its facts, clock and lists by hand; the work queue and the search
// task run only when the test says so.
struct radioFixture {
  // The start is a host PC on which the seed song plays with sequence number 1; tests change
  // single facts from there.
  radioFacts facts{true, song(vid("seed"), 1, true, "Seed Song"), true};
  bool on = true, karaoke = false, crate = false;
  int64_t now = 0;
  // In milliseconds, so the seed song lasts 200 s. An id without an entry is reported as 0, which
  // stands for an unknown length.
  std::map<std::string, int64_t> durations{{vid("seed"), 200000}};
  std::unordered_set<std::string> heardIds;
  // Lengths here are in seconds: 225 is logged as 3:45 and noted as 225000 ms.
  hitList lists{{{vid("next1"), "Next One", 225, "", false}, {vid("next2"), "Next Two", 200, "", false}},
                kFromMix, true};
  std::vector<std::string> lines;
  std::vector<std::string> told;  // the keys of the words for the person at this PC
  std::vector<wire::QueueItem> queued;
  std::map<std::string, int64_t> noted;
  std::deque<std::function<void()>> work, tasks;
  // Counts the calls for a song list, which tells a pick that was ready beforehand from one that
  // needed a fresh search.
  int listed = 0;

  // The callbacks are given by position and capture this, so a fixture must stay where it was
  // built and not be copied. The radio comes after the fields they read, so it is built last and
  // destroyed first.
  std::shared_ptr<radioRun> radio = std::make_shared<radioRun>(radioSeams{
      [this] { return facts; }, [this](int64_t, const wire::PlaybackState&) { return crate; },
      [this] { return on; }, [this] { return karaoke; },
      [this](const std::string& id) { return durations.count(id) ? durations[id] : 0; },
      [this](const std::string& id, int64_t ms) { noted[id] = ms; }, [this] { return now; },
      [this] { return heardIds; },
      [this](std::function<void()> fn) { work.push_back(std::move(fn)); },
      [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
      [this](const std::string& l) { lines.push_back(l); },
      [this](const std::string& key) { told.push_back(key); },
      [this](wire::QueueItem item) { queued.push_back(std::move(item)); },
      [this](const std::string&) {
        listed++;
        return lists;
      },
      [] { return std::make_shared<playable::ProbeFunc>([](const std::string&) { return 1; }); },
      [] { return std::make_shared<playable::Book>(); }});

  // The search runs, then its answer is taken on the work queue.
  void land() {
    // Running one item may post another to either queue, so the loop goes on until both are empty.
    // Each function is taken off its queue before it runs.
    while (!tasks.empty() || !work.empty()) {
      if (!tasks.empty()) {
        auto t = std::move(tasks.front());
        tasks.pop_front();
        t();
      } else {
        auto w = std::move(work.front());
        work.pop_front();
        w();
      }
    }
  }
  // The song ended: nothing plays and the sequence number moved on.
  wire::PlaybackState end() {
    // Returns the song as it was while playing, and leaves a stopped state whose sequence number
    // is one higher, so 1 becomes 2.
    wire::PlaybackState ended = facts.state;
    facts.state = ended.Derive(false, 0, 0, ended.Seq + 1);
    return ended;
  }
  // The song ended as `set` makes it (the ended song, the radio's facts), and the radio's turn
  // ran to the end, its search included.
  void endAs(const std::function<void(radioFixture&, wire::PlaybackState&)>& set) {
    // The change is made after the song has ended and before the radio is asked, so it can alter
    // both the ended song and what the radio will see.
    wire::PlaybackState ended = end();
    set(*this, ended);
    radio->maybeAutoDj(true, facts.state.Seq, ended);
    land();
  }
};

TEST(Radio, FollowsAnEndedSongWithThePicksFirstPlayable) {
  radioFixture f;
  const wire::PlaybackState ended = f.end();
  f.radio->maybeAutoDj(true, f.facts.state.Seq, ended);
  // The call has just posted the search; nothing is queued until land() runs it and its answer.
  EXPECT_TRUE(f.radio->searching());
  f.land();
  ASSERT_EQ(f.queued.size(), 1u);
  EXPECT_EQ(f.queued[0].VideoId, vid("next1"));
  EXPECT_EQ(f.queued[0].Title, "Next One");
  EXPECT_EQ(f.lines.back(),
            "📻 auto-DJ: Next One [" + vid("next1") + "] follows " + vid("seed") + " (from the Mix, 3:45)");
  EXPECT_EQ(f.noted[vid("next1")], 225000);
}

TEST(Radio, LooksAheadInTheLastSecondsAndQueuesThePickAtTheEnd) {
  radioFixture f;
  f.facts.state.PosMs = 150000;  // 50 s left: too early
  f.radio->maybeAutoDjAhead();
  EXPECT_FALSE(f.radio->searching());
  // From here the clock counts: 150 s plus the 5 s since the anchor is 155 s, which leaves 45 s of
  // the 200.
  f.facts.state.AnchorMs = 1000;
  f.now = 6000;  // 45 s left
  f.radio->maybeAutoDjAhead();
  f.land();
  ASSERT_TRUE(f.radio->ahead());
  EXPECT_EQ(f.lines.back(), "📻 auto-DJ has the next song ready: Next One");
  // The pick is already there, so asking again during the same song must not start another search.
  f.radio->maybeAutoDjAhead();  // once per song
  EXPECT_FALSE(f.radio->searching());

  const wire::PlaybackState ended = f.end();
  // No land() follows: the ready pick is queued within this call, and the list count stays at 1.
  f.radio->maybeAutoDj(true, f.facts.state.Seq, ended);
  ASSERT_EQ(f.queued.size(), 1u);
  EXPECT_EQ(f.listed, 1);
  EXPECT_EQ(f.lines.back(), "📻 auto-DJ: Next One [" + vid("next1") + "] follows " + vid("seed") +
                                " (from the Mix, chosen before the song ended, 3:45)");
}

TEST(Radio, LetsTheReadyPickGoWhenSomethingElseComes) {
  radioFixture f;
  f.facts.state.PosMs = 170000;
  f.radio->maybeAutoDjAhead();
  f.land();
  ASSERT_TRUE(f.radio->ahead());
  f.radio->queueChanged(true);  // a person queued a song
  EXPECT_FALSE(f.radio->ahead());
  EXPECT_EQ(f.lines.back(), "📻 auto-DJ let its next song go: the queue has a song now");

  // The ready pick was heard meanwhile: a fresh search at the end.
  radioFixture g;
  g.facts.state.PosMs = 170000;
  g.radio->maybeAutoDjAhead();
  g.land();
  // The pick was good when it was chosen but has been heard since, so it is dropped at the end of
  // the song. The second search passes over it too and takes next2.
  g.heardIds.insert(vid("next1"));
  const wire::PlaybackState ended = g.end();
  g.radio->maybeAutoDj(true, g.facts.state.Seq, ended);
  g.land();
  EXPECT_EQ(g.listed, 2);
  ASSERT_EQ(g.queued.size(), 1u);
  EXPECT_EQ(g.queued[0].VideoId, vid("next2"));
}

TEST(Radio, StartsNoLookAheadWithoutTimeOrAPlainSong) {
  // The edge lies at 3 s: 200000 - 197000 = 3000 ms left starts nothing, while 3001 ms does. With
  // a length of 0 the time left cannot be worked out, so no search starts.
  struct Case {
    const char* name;
    int64_t posMs, durationMs;
    bool starts;
  } cases[] = {{"3 s left", 197000, 200000, false},
               {"3.001 s left", 196999, 200000, true},
               {"duration unknown", 190000, 0, false}};
  for (const Case& c : cases) {
    radioFixture f;
    f.facts.state.PosMs = c.posMs;
    f.durations[vid("seed")] = c.durationMs;
    f.radio->maybeAutoDjAhead();
    EXPECT_EQ(f.radio->searching(), c.starts) << c.name;
  }
}

TEST(Radio, StaysOutWhereItHasNoPlace) {
  // Each change gets the fixture and the ended song. Those that replace the song keep its sequence
  // number, so it is the kind of song that decides. The crate and the member are expected to leave
  // no line at all.
  struct Case {
    const char* name;
    std::function<void(radioFixture&, wire::PlaybackState&)> set;
    std::string line;  // empty: no line
  } cases[] = {
      {"a film", [](radioFixture&, wire::PlaybackState& s) { s = song("u:abc", s.Seq, false, "Film"); },
       "📻 the auto-DJ follows YouTube songs only: nothing is queued after a film (Film), so the "
       "party waits for a song"},
      {"a music file",
       [](radioFixture&, wire::PlaybackState& s) {
         s = song("", s.Seq, false, "Track");
         s.Source = "file";
         s.FileId = "f1";
       },
       "📻 the auto-DJ follows YouTube songs only: nothing is queued after a music file (Track), "
       "so the party waits for a song"},
      {"switched off", [](radioFixture& f, wire::PlaybackState&) { f.on = false; },
       "📻 the auto-DJ is switched off: nothing is queued after Seed Song, so the party waits for "
       "a song"},
      {"karaoke", [](radioFixture& f, wire::PlaybackState&) { f.karaoke = true; },
       "📻 the auto-DJ stands aside while karaoke is on: nothing is queued after Seed Song"},
      {"the crate loops", [](radioFixture& f, wire::PlaybackState&) { f.crate = true; }, ""},
      {"a member", [](radioFixture& f, wire::PlaybackState&) { f.facts.hosting = false; }, ""},
  };
  for (const Case& c : cases) {
    radioFixture f;
    f.endAs(c.set);
    EXPECT_TRUE(f.queued.empty()) << c.name;
    EXPECT_EQ(f.lines.empty() ? "" : f.lines.back(), c.line) << c.name;
  }
}

TEST(Radio, AnAnswerAfterTheMomentPassedQueuesNothing) {
  radioFixture f;
  f.lists.hits.clear();
  // The number is written out as 2, what end() moves the state to. C++ does not fix the order in
  // which arguments are evaluated, so reading the state's number in this same call could give the
  // old 1.
  f.radio->maybeAutoDj(true, 2, f.end());
  f.land();
  EXPECT_EQ(f.lines.back(), "📻 auto-DJ found nothing to follow " + vid("seed"));

  radioFixture g;
  g.radio->maybeAutoDj(true, 2, g.end());
  // This is the radio's own reset, called through the arrow. Further down, k.radio.reset() drops
  // the shared pointer, so there the object itself is gone before its posted work runs.
  g.radio->reset();  // the party ended while the search ran
  g.land();
  EXPECT_TRUE(g.queued.empty());
  EXPECT_FALSE(g.radio->searching());

  radioFixture h;
  h.radio->maybeAutoDj(true, 2, h.end());
  // The sequence number is left alone, so the playing flag by itself must be enough to turn the
  // answer away.
  h.facts.state.Playing = true;  // something plays again
  h.land();
  EXPECT_TRUE(h.queued.empty());

  // The radio itself is gone before its search lands: the answer touches nothing.
  radioFixture k;
  k.radio->maybeAutoDj(true, 2, k.end());
  k.radio.reset();
  k.land();
  EXPECT_TRUE(k.queued.empty());
}

// With the radio on, a person expects the music to go on: when it will not, the page says why.
// Where the person chose the silence (the radio off, karaoke, the crate) or something plays, it
// says nothing.
TEST(Radio, TellsThePersonWhenTheRadioOnLeavesTheMusicStopped) {
  // Uses the same endings as the log test above, but compares the keys of the words for the
  // person. An empty list means that silence was chosen or that music follows.
  struct Case {
    const char* name;
    std::function<void(radioFixture&, wire::PlaybackState&)> set;
    std::vector<std::string> told;
  } cases[] = {
      {"a film ends",
       [](radioFixture&, wire::PlaybackState& s) { s = song("u:abc", s.Seq, false, "Film"); },
       {"RADIO_YT_ONLY"}},
      {"a music file ends",
       [](radioFixture&, wire::PlaybackState& s) {
         s = song("", s.Seq, false, "Track");
         s.Source = "file";
         s.FileId = "f1";
       },
       {"RADIO_YT_ONLY"}},
      {"nothing follows the song",
       [](radioFixture& f, wire::PlaybackState&) { f.lists.hits.clear(); },
       {"RADIO_FOUND_NOTHING"}},
      {"a song follows", [](radioFixture&, wire::PlaybackState&) {}, {}},
      {"switched off", [](radioFixture& f, wire::PlaybackState&) { f.on = false; }, {}},
      {"karaoke", [](radioFixture& f, wire::PlaybackState&) { f.karaoke = true; }, {}},
      {"the crate loops", [](radioFixture& f, wire::PlaybackState&) { f.crate = true; }, {}},
      {"a member", [](radioFixture& f, wire::PlaybackState&) { f.facts.hosting = false; }, {}},
  };
  for (const Case& c : cases) {
    radioFixture f;
    f.endAs(c.set);
    EXPECT_EQ(f.told, c.told) << c.name;
  }

  // Nothing was found, but a person queued a song meanwhile: no word about silence.
  radioFixture g;
  g.lists.hits.clear();
  g.radio->maybeAutoDj(true, 2, g.end());
  // Set between asking and landing, as if a song was queued during the search. The log still says
  // that nothing was found, but the person gets no word because the music goes on.
  g.facts.queueEmpty = false;
  g.land();
  EXPECT_EQ(g.lines.back(), "📻 auto-DJ found nothing to follow " + vid("seed"));
  EXPECT_TRUE(g.told.empty());
}

// "Gone" has a fitting length but the probe rejects it, and "Long" plays but its 900 s are too
// long. That leaves "Free", whose length of 0 means not given, and the source text says so.
TEST(AutoDjPick, PrefersAPlausibleLengthThenTakesLengthFreeSongs) {
  auto plays = std::make_shared<playable::ProbeFunc>([](const std::string& id) {
    return id == vid("gone") ? playable::kGone : playable::kPlays;
  });
  auto book = std::make_shared<playable::Book>();
  hitList lists{{{vid("gone"), "Gone", 200, "", false},
                 {vid("long"), "Long", 900, "", false},
                 {vid("free"), "Free", 0, "", false}},
                kFromRelated, true};
  // Holds the list by reference, so the pop_back() below changes what the second call is given.
  auto lister = [&](const std::string&) { return lists; };
  radioPickResult got = autoDjPick(lister, plays, book, vid("seed"), {});
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.hit.VideoId, vid("free"));
  EXPECT_EQ(got.from, "watch-next, its length not given");

  // Takes away the song without a length. An over-long song is not accepted as a last resort, so
  // the pick fails, though it still names where it looked.
  lists.hits.pop_back();
  got = autoDjPick(lister, plays, book, vid("seed"), {});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.from, "watch-next");
}

}  // namespace radio_test
}  // namespace palimbrosa::app
