// The title book and the durations: their limits and what leaves first, and a learned title
// reaching the party's untitled queue items.
#include <fmt/format.h>

#include "app/songs/titles.h"
#include "play_fixture.h"

namespace palimbrosa::app::playtest {
namespace titles_test {

// Always 11 characters for the numbers used here, the length of a video id: vid(1) is song0000001.
std::string vid(int i) { return fmt::format("song{:07d}", i); }

TEST(TitleBook, KeepsTheLast300ChangedAndCapsTitles) {
  titleBook book;
  for (int i = 0; i < 300; i++) ASSERT_TRUE(book.put(vid(i), "Title " + std::to_string(i)));
  // Putting the same title again also leaves the entry's place alone, so song 0 is still the
  // oldest and goes when the 301st arrives.
  EXPECT_FALSE(book.put(vid(0), "Title 0")) << "the same title again is no news";
  EXPECT_TRUE(book.put(vid(1), "Renamed")) << "a changed title moves to the newest place";
  EXPECT_TRUE(book.put(vid(300), "Title 300"));
  EXPECT_EQ(book.get(vid(0)), "") << "the 301st title pushes out the oldest";
  EXPECT_EQ(book.get(vid(1)), "Renamed");
  EXPECT_TRUE(book.put(vid(301), "Title 301"));
  // Song 0 is gone and song 1 moved to the newest place when it was renamed, so song 2 is now the
  // oldest and makes room for song 301.
  EXPECT_EQ(book.get(vid(2)), "");
  EXPECT_EQ(book.get(vid(1)), "Renamed");

  const std::string longTitle(200, 'x');
  ASSERT_TRUE(book.put(vid(500), longTitle));
  // A title over the limit is cut to 160 characters and kept, whereas a malformed id or a blank
  // title is refused outright.
  EXPECT_EQ(book.get(vid(500)), std::string(160, 'x'));
  EXPECT_FALSE(book.put("not an id!", "Title"));
  EXPECT_FALSE(book.put(vid(501), "   "));
}

TEST(Durations, FirstNotedLeaveFirstAndOnlyPlausibleLengthsStay) {
  durationBook d;
  for (int i = 0; i < 64; i++) d.note(vid(i), 1000 + i);
  // Unlike a changed title, a length noted again takes the new value but gains no time in the
  // book: song 0 still leaves first when the 65th id comes.
  d.note(vid(0), 5000);  // noted again: keeps its first place
  EXPECT_EQ(d.of(vid(0)), 5000);
  d.note(vid(64), 7000);
  EXPECT_EQ(d.of(vid(0)), 0) << "the 65th pushes out the first noted";
  EXPECT_EQ(d.of(vid(1)), 1001);
  struct Case {
    int64_t ms;
    int64_t kept;
  } cases[] = {{86'400'000, 86'400'000}, {86'400'001, 0}, {0, 0}, {-5, 0}};
  // Each case gets an id not used before, so a refused length reads back as 0 and not as an older
  // value. The upper limit is 24 h, 86400000 ms, and it is itself allowed.
  int n = 900;
  for (const Case& c : cases) {
    d.note(vid(n), c.ms);
    EXPECT_EQ(d.of(vid(n++)), c.kept) << c.ms;
  }
  d.note("bad id", 1000);
  EXPECT_EQ(d.of("bad id"), 0);
}

TEST(SourceTitles, TheHostTitlesItsUntitledQueueItems) {
  Hosting pc;
  pc.load("nowplaying1", "Now");
  auto h = pc.partyHost();
  h->QueueAdd("Alice", kAlice, wire::NewQueueItem("", "yt", "untitled001", "", "", 0, "", 0, "",
                                                  "", 0, {}));
  // The title lookup needs the item in the queue, so the test waits until the app's own snapshot
  // shows it.
  ASSERT_TRUE(eventually([&] { return pc.app->karSnap().queue.size() == 1; }));
  pc.say(R"({"m":"videoTitle","videoId":"untitled001","title":"Found Title"})");
  EXPECT_TRUE(pc.logged("PARTY", "🏷 title from the source for untitled001: Found Title"));
  ASSERT_EQ(h->Queue().size(), 1u);
  EXPECT_EQ(h->Queue()[0].Title, "Found Title");
  pc.say(R"({"m":"videoTitle","videoId":"untitled001","title":"Found Title"})");
  // The count stays at 1 because a title that is already known is no news.
  EXPECT_EQ(pc.count("PARTY", "🏷 title from the source for untitled001: Found Title"), 1);
  EXPECT_EQ(pc.app->DurationOf("untitled001"), 0);
  pc.say(R"({"m":"duration","videoId":"untitled001","ms":215000})");
  EXPECT_EQ(pc.app->DurationOf("untitled001"), 215000);
}

TEST(SourceTitles, AMemberSendsATitleOnlyForAnUntitledQueuedSong) {
  Joined pc;
  auto& [bob, alice] = pc;
  wire::List q{
      wire::NewQueueItem("q1", "yt", "titled00001", "Has One", "", 0, "", 0, "", "", 1, {})
          .ToJSON(),
      wire::NewQueueItem("q2", "yt", "untitled001", "", "", 0, "", 0, "", "", 2, {}).ToJSON()};
  bob.write({{"type", "queue"}, {"list", q}});
  ASSERT_TRUE(eventually([&] { return alice.app->karSnap().queue.size() == 2; }));
  // Sent before the untitled one on purpose: if a title went out for this item, it would be the
  // first message the host reads below.
  alice.app->HandleMessage(R"({"m":"videoTitle","videoId":"titled00001","title":"Other"})");
  alice.app->HandleMessage(R"({"m":"videoTitle","videoId":"untitled001","title":"Learned"})");
  auto sent = bob.next("cmd_queue_title");
  ASSERT_TRUE(sent);
  EXPECT_EQ(wire::OptString(&*sent, "videoId", ""), "untitled001") << "none for a titled item";
  EXPECT_EQ(wire::OptString(&*sent, "title", ""), "Learned");
}

}  // namespace titles_test
}  // namespace palimbrosa::app::playtest
