// The rescue ladder on a hosting PC: another upload when this PC's player refuses, the skip on
// the fifth failure of one song, a karaoke version with none left, a queued song swapped or left,
// and the host's phrases in the page's language.
#include <fmt/format.h>

#include "app/songs/songs.h"
#include "app/timing/clock.h"
#include "play_fixture.h"
#include "restore.h"

namespace palimbrosa::app::playtest {
namespace rescue_test {

// Also the text the rescue searches for, so the scripted search results are filed under it.
constexpr const char* kTitle = "Blue Morning";

TEST(Rescue, ThisPCsRefusalPlaysAnotherUploadUnderTheSongsTitle) {
  Hosting pc;
  pc.probe->set("bluemorning", playable::kPlays);  // the probe's word does not matter
  pc.probe->set("bluelyrics1", playable::kPlays);
  pc.search->answer(kTitle, {hit("bluemorning", kTitle), hit("bluecover01", "Blue Morning Cover"),
                             hit("bluelyrics1", "Blue Morning (Lyrics)")});
  pc.load("bluemorning", kTitle);
  // Stands for the page's report that its player refused the video. The code ends up in the log
  // line, and the "1/4" there counts the uploads tried for this song.
  pc.say(R"({"m":"playerFailed","code":150,"videoId":"bluemorning"})");
  EXPECT_TRUE(pc.logged("PARTY", "▶ bluemorning will not play in the app (this PC's player said "
                                 "150) — finding Blue Morning another way (1/4)"));
  EXPECT_TRUE(pc.logged("PARTY", "▶ Blue Morning plays as bluelyrics1 — Blue Morning (Lyrics) "
                                 "(bluemorning refuses embedding)"));
  EXPECT_TRUE(pc.logged("PARTY", "▶ Blue Morning · playing an upload that works in apps"));
  // The new video arrives through the hosted party's state, some time after the log lines, so it
  // is waited for.
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "bluelyrics1"; }));
  EXPECT_EQ(pc.state().Title, kTitle);
  int source = 0;
  // The book must name the player as the source of the verdict, although the probe had said the
  // video plays.
  pc.onPlay([&](playRun& p) { source = p.book->Source("bluemorning"); });
  EXPECT_EQ(source, playable::kFromPlayer);
  // The party state keeps the song's own title, while the title book remembers the upload under
  // the name it was found with.
  EXPECT_EQ(pc.app->titleBookRef().get("bluelyrics1"), "Blue Morning (Lyrics)");
}

TEST(Rescue, FourUploadsThenTheSkipAndTheRadioOnAnEmptyQueue) {
  Hosting pc;
  pc.settings->Set([](SettingsFields& s) { s.Lang = "fr"; });
  std::vector<Hit> uploads;
  // One upload more than the four that may be tried, so the skip comes from the limit and not from
  // a lack of results.
  for (int i = 1; i <= 5; i++) {
    const std::string id = fmt::format("blueupload{}", i);
    uploads.push_back(hit(id, kTitle));
    pc.probe->set(id, playable::kPlays);
  }
  pc.search->answer(kTitle, uploads);
  pc.app->songs().setRadio(false);  // it is asked, and stays off the video site
  // Atomic because the hook counts on the app's side while this thread reads.
  std::atomic<int> radioAsked{0};
  testing::Restore autoDjAsked(seamHookSeen, [&](std::string_view hook) {
    if (hook == "maybeAutoDj") radioAsked++;
  });
  pc.load("bluemorning", kTitle);
  for (int n = 1; n <= 4; n++) {
    // Read before the failure is reported, because the log names the video that just failed:
    // bluemorning in round 1, blueupload3 in round 4.
    const std::string playing = pc.state().VideoId;
    pc.say(R"({"m":"playerFailed","code":101})");
    EXPECT_TRUE(pc.logged("PARTY", fmt::format("▶ {} will not play in the app (this PC's player "
                                               "said 101) — finding Blue Morning another way "
                                               "({}/4)",
                                               playing, n)));
    ASSERT_TRUE(eventually([&] { return pc.state().VideoId == fmt::format("blueupload{}", n); }))
        << "upload " << n;
    // Lets the swap finish before the next failure is reported, so that failure counts against the
    // new upload.
    ASSERT_TRUE(drained(*pc.app));
  }
  // The fifth failure of the same song. blueupload5 is still there but is not tried. The warning
  // stays in English, while the party line uses the French set above.
  pc.say(R"({"m":"playerFailed","code":101})");
  EXPECT_TRUE(pc.logged("WARN", "⏭ Blue Morning skipped: it refused 4 uploads"));
  EXPECT_TRUE(pc.logged("PARTY", "⏭ Blue Morning · ne se lit que sur YouTube — passé"));
  ASSERT_TRUE(eventually([&] { return !pc.state().Playing; })) << "an empty queue: paused";
  EXPECT_TRUE(eventually([&] { return radioAsked.load() == 1; }));
}

TEST(Rescue, NothingToSearchForSkipsWithTheReason) {
  Hosting pc;
  // The search would have an answer, but without a title there is nothing to ask it for. The log
  // falls back to the video id where a title would stand.
  pc.search->answer("untitled001", {hit("untitled001", "untitled001")});
  pc.load("untitled001", "");
  pc.say(R"({"m":"playerFailed","code":150})");
  EXPECT_TRUE(pc.logged("WARN", "⏭ untitled001 skipped: it has no title to search for"));
  EXPECT_TRUE(pc.logged("PARTY", "⏭ untitled001 · only plays on YouTube — skipped"));
}

TEST(Rescue, AKaraokeVersionWithNoneLeftPlaysTheSongItself) {
  Hosting pc;
  const wire::Object on{{"on", true}};
  // An empty reason means the command was accepted; the swap below relies on karaoke being on.
  ASSERT_EQ(pc.partyHost()->KaraokeCommandWhy(&on), "");
  pc.partyHost()->SwapKaraokeVersion("thesong0001", "karversion1", "", "The Song");
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "karversion1"; }));
  // This field is how the rescue knows which song to go back to, so it is checked before the
  // version is made to fail.
  ASSERT_EQ(pc.state().KaraokeOf, "thesong0001");
  ASSERT_TRUE(drained(*pc.app));
  // Karaoke switching on had its own toast.
  const size_t toasts = pc.page->count("karToast");
  // No search results were set up, so no other karaoke version can be found and the ladder ends at
  // the song itself.
  pc.say(R"({"m":"playerFailed","code":150})");
  EXPECT_TRUE(pc.logged("PARTY", "▶ no karaoke version of thesong0001 plays in apps — the song "
                                 "itself plays"));
  ASSERT_TRUE(eventually([&] { return pc.state().VideoId == "thesong0001"; }));
  EXPECT_EQ(pc.state().Title, "The Song");
  // Counted against the number taken just before the failure, so exactly one toast comes from the
  // rescue. It carries a key, which leaves the wording to the page.
  ASSERT_EQ(pc.page->count("karToast"), toasts + 1);
  EXPECT_EQ(wire::OptString(&pc.page->named("karToast").back(), "key", ""), "KAR_NO_VERSION");
}

TEST(Rescue, AQueuedRefusedSongWithoutAnotherUploadIsLoggedOnceForTenMinutes) {
  Hosting pc;
  pc.probe->set("queuedbad01", playable::kRefused);
  pc.load("nowplaying1", "Now");
  auto h = pc.partyHost();
  // Adding a song triggers the check of the queue; the drain makes its outcome visible to the next
  // line. Each song gets the title "Red Sky", so the search count further down covers them all.
  auto add = [&](const std::string& id) {
    h->QueueAdd("Alice", kAlice,
                wire::NewQueueItem("", "yt", id, "Red Sky", "", 0, "", 0, "", "", 0, {}));
    EXPECT_TRUE(drained(*pc.app));
  };
  add("queuedbad01");
  const std::string line = "▶ queued queuedbad01 (Red Sky) refuses embedding and no other upload "
                           "plays — it will be skipped when it comes up";
  ASSERT_TRUE(pc.logged("PARTY", line));
  add("othersong01");  // a queue change vets again
  add("othersong02");
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.count("PARTY", line), 1);
  // The two later additions checked the queue again, but the refused song was neither searched for
  // nor logged a second time.
  EXPECT_EQ(pc.search->timesAsked("Red Sky"), 1);

  // Ten minutes are 600,000 ms, so this is the first millisecond past them. Results now exist, and
  // the next addition starts the check that finds them.
  pc.clock.Advance(600'001);
  pc.search->answer("Red Sky", {hit("redskyworks", "Red Sky")});
  pc.probe->set("redskyworks", playable::kPlays);
  add("othersong03");
  EXPECT_TRUE(pc.logged("PARTY", "▶ queued Red Sky: queuedbad01 refuses embedding — 1 item(s) "
                                 "now play redskyworks — Red Sky"));
  // The refused id is replaced by the working upload and does not stay in the queue beside it.
  EXPECT_TRUE(h->QueueHas("redskyworks"));
  EXPECT_FALSE(h->QueueHas("queuedbad01"));
}

// A language without its own phrases, such as "de", and an empty setting both give English, while
// an unknown key gives an empty text.
TEST(HostWords, ThePagesLanguageElseEnglish) {
  struct Case {
    const char* lang;
    const char* key;
    const char* want;
  } cases[] = {
      {"en", "PLAY_OTHER_UPLOAD", "playing an upload that works in apps"},
      {"fr", "PLAY_SKIPPED", "ne se lit que sur YouTube — passé"},
      {"de", "PLAY_SKIPPED", "only plays on YouTube — skipped"},
      {"", "PLAY_OTHER_UPLOAD", "playing an upload that works in apps"},
      {"ja", "PLAY_OTHER_UPLOAD", "アプリで再生できる別のアップロードを再生中"},
      {"ru", "PLAY_SKIPPED", "играет только на YouTube — пропущено"},
      {"en", "NO_SUCH_KEY", ""},
  };
  testing::Peer pc(kAlice, "Alice");
  for (const Case& c : cases) {
    // One running app serves all the cases, so the language has to be looked up at each call and
    // not kept from the start.
    pc.settings->Set([&](SettingsFields& s) { s.Lang = c.lang; });
    EXPECT_EQ(pc.app->songs().hostWords(c.key), c.want) << c.lang << " " << c.key;
  }
}

}  // namespace rescue_test
}  // namespace palimbrosa::app::playtest
