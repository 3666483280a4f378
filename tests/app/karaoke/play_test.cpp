// Karaoke versions and lyrics on this PC: the host's look-ups against a scripted video site with a
// phone in the party, the new-track rule, the lyrics against the HTTPS fake of the lyrics service
// on a host and on a member, answers that outlive their party, and the karaoke side's teardown.
#include <fmt/format.h>

#include <future>

#include "app/timing/clock.h"
#include "phone.h"
#include "play_fixture.h"
#include "restore.h"
#include "sites_fake.h"

namespace palimbrosa::app::playtest {
namespace play_test {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeSites;
using testing::Phone;

// Each id here is eleven characters long, the length of a YouTube video id.
constexpr const char* kS = "bluemorning";
constexpr const char* kTitle = "Blue Morning";
// The song's title with " karaoke" added. The scripted search is answered and counted under this
// exact text, so it has to change together with kTitle.
constexpr const char* kQuery = "Blue Morning karaoke";
constexpr const char* kV1 = "bluekaraok1";
constexpr const char* kV2 = "bluekaraok2";

Hit karaokeHit(const std::string& id, const std::string& title, const std::string& channel = "") {
  Hit h = hit(id, title, 203);
  h.Channel = channel;
  return h;
}

// A missing key reads as "", so a comparison with "" holds both for an empty text and for no key
// at all.
std::string str(const wire::Object& o, const char* key) {
  return wire::OptString(&o, key, "");
}

// A host with Bob's phone in its party and karaoke about to go on.
struct KaraokeHost : Hosting {
  // The Hosting base is built first, so port is set by the time the phone dials it. Waiting for
  // the welcome puts the phone in the party before a test's first step. A constructor cannot use
  // ASSERT, hence EXPECT.
  KaraokeHost() : bob(port, "ph-bob", "Bob") {
    EXPECT_TRUE(bob.next("welcome"));
  }
  // The song plays and the page reported its length.
  void playing(const std::string& id, const std::string& title, int64_t ms) {
    load(id, title);
    // The doubled braces are fmt's escape for single ones: the page's message comes out as
    // {"m":"duration","ms":203000,"videoId":"bluemorning"}.
    say(fmt::format(R"({{"m":"duration","ms":{},"videoId":"{}"}})", ms, id));
  }
  void karaoke(bool on) {
    // An empty answer means the command was accepted; a refusal's reason shows up in the failure
    // text. The drain covers the work queue but not the look-ups it starts: those may still be out
    // when this returns.
    const wire::Object c{{"on", on}};
    EXPECT_EQ(partyHost()->KaraokeCommandWhy(&c), "");
    EXPECT_TRUE(drained(*app));
  }
  std::map<std::string, std::string> cache() {
    // The map is copied on the work queue, where the karaoke side's own closures run. The closure
    // writes to this local by reference, so the drain has to come before the return.
    std::map<std::string, std::string> out;
    app->post([&] { app->withKar([&](karRun& k) { out = k.versionCache; }); });
    EXPECT_TRUE(drained(*app));
    return out;
  }
  int lines(const std::string& prefix) {
    return static_cast<int>(notesStarting("PARTY", prefix).size());
  }

  // As a member it is destroyed before the Hosting base, so the phone is gone before the host it
  // talks to.
  Phone bob;
};

TEST(KaraokeLookUp, TheFirstVersionThatPlaysTakesTheSongsPlace) {
  KaraokeHost pc;
  pc.probe->set(kV1, playable::kPlays);
  pc.search->answer(kQuery, {karaokeHit(kV1, "Blue Morning (Karaoke Version)", "Zoom Karaoke"),
                             karaokeHit(kV2, "Blue Morning Karaoke"), hit(kS, kTitle)});
  pc.playing(kS, kTitle, 203000);
  pc.karaoke(true);
  // Three hits came back, yet the rank is out of 2: the song's own upload has no karaoke in its
  // title and is not a candidate.
  EXPECT_TRUE(pc.logged("PARTY", "🎤 karaoke version for bluemorning: bluekaraok1 — Blue Morning "
                                 "(Karaoke Version) · Zoom Karaoke (rank 1 of 2, embed plays)"));
  EXPECT_TRUE(pc.bob.next("karaoke", [](const wire::Object& o) { return str(o, "lk") == kS; }));
  EXPECT_TRUE(pc.bob.next("karaoke", [](const wire::Object& o) { return str(o, "vid") == kV1; }));
  // The state now plays the version, and kv keeps the id of the song it replaced.
  EXPECT_TRUE(pc.bob.next("state", [](const wire::Object& o) { return str(o, "kv") == kS; }));
  // The settle wait asks again: the answer is the party's already.
  pc.after(1000);
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.search->timesAsked(kQuery), 1);
  // The key is the song and the value its version, so the song's id finds the answer even while
  // the version plays.
  EXPECT_EQ(pc.cache(), (std::map<std::string, std::string>{{kS, kV1}}));
  EXPECT_EQ(pc.app->titleBookRef().get(kV1), "Blue Morning (Karaoke Version)");
}

TEST(KaraokeLookUp, WithoutAVersionTheSongPlaysOnAndSaysWhy) {
  struct Case {
    const char* what;
    std::vector<Hit> hits;
    std::string searchError;  // the site's failure, when not empty
    std::string why;
  };
  // The reasons follow the stages of a look-up: the search itself, the choice by title, then the
  // probe. The first case counts all 3 hits, the song's own upload included; the third counts the
  // 2 that passed the title check and were then refused by the probe.
  const Case cases[] = {
      {"no karaoke among the hits",
       {hit(kS, kTitle), hit("bluemorn002", "Blue Morning live", 100),
        hit("bluemorn003", "Blue Morning (Official Video)", 100)},
       "",
       "3 results, none a karaoke version"},
      {"no hits", {}, "", "search returned nothing"},
      {"every version refuses embedding",
       {karaokeHit(kV1, "Blue Morning (Karaoke Version)"), karaokeHit(kV2, "Blue Morning Karaoke")},
       "",
       "2 karaoke version(s), none plays in apps (2 refuse embedding)"},
      {"the search fails", {}, "the site said 503", "lookup failed: the site said 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new host, because a shared one would carry the previous case's cache entry
    // for the same song into the next.
    KaraokeHost pc;
    // These refusals matter in the third case alone, the one whose hits contain the two ids.
    pc.probe->set(kV1, playable::kRefused);
    pc.probe->set(kV2, playable::kRefused);
    pc.search->answer(kQuery, c.hits);
    // A failure replaces the whole search function with one that returns no hits and the error
    // text. It goes in after pc and its scripted answers are set up, and the closure holds its own
    // copy of the text.
    if (!c.searchError.empty())
      searchYouTube.Store([err = c.searchError](const std::string&, int, const std::string&) {
        return searchOutcome{{}, err};
      });
    pc.playing(kS, kTitle, 203000);
    // Counted before karaoke goes on, since the wait below is for exactly two more toasts, of
    // which the last one carries the outcome.
    const size_t toasts = pc.page->count("karToast");
    pc.karaoke(true);
    EXPECT_TRUE(pc.logged("PARTY", "🎤 karaoke version for bluemorning: none (" + c.why + ")"));
    // ASSERT rather than EXPECT, as back() on an empty list would be undefined behaviour.
    ASSERT_TRUE(eventually([&] { return pc.page->count("karToast") == toasts + 2; }));
    EXPECT_EQ(str(pc.page->named("karToast").back(), "key"), "KAR_NO_VERSION");
    EXPECT_EQ(pc.state().VideoId, kS);
    EXPECT_TRUE(pc.state().Playing);
    // "Nothing found" is stored too, as an empty value under the song. This holds for all four
    // cases, so a failed search is remembered just like an empty one.
    EXPECT_EQ(pc.cache(), (std::map<std::string, std::string>{{kS, ""}}));
  }
}

TEST(KaraokeLookUp, OnlyTheNextTwoVideoSongsOfTheQueueAndNoKaraokeTitles) {
  KaraokeHost pc;
  std::shared_ptr<party::Host> h = pc.partyHost();
  pc.playing("oldkaraoke1", "Old Song (Karaoke)", 180000);
  // The cloud song and the file stand ahead of the video songs. If they used up the two places of
  // the look-ahead, neither Red Sky nor Green Field would be searched for.
  h->QueueAdd("Alice", kAlice, wire::NewQueueItem("", "sc", "sc:12345", "Cloud Song", "", 0, "", 0,
                                                  "", "", 0, {}));
  h->QueueAdd("Alice", kAlice,
              wire::NewQueueItem("", "file", "", "A File", "file01", 1000, "127.0.0.1", 8080, "",
                                 "", 0, {}));
  const char* titles[] = {"Red Sky", "Green Field", "Yellow Sun", "Grey Rain", "White Snow"};
  // Ids count from 1 and titles from 0: queuedsong1 is Red Sky, queuedsong2 Green Field, and
  // queuedsong3, Yellow Sun, is the first one past the look-ahead.
  for (int i = 1; i <= 5; i++)
    h->QueueAdd("Alice", kAlice,
                wire::NewQueueItem("", "yt", fmt::format("queuedsong{}", i), titles[i - 1], "", 0,
                                   "", 0, "", "", 0, {}));
  ASSERT_TRUE(drained(*pc.app));
  pc.karaoke(true);
  // Both notes must be there before the counts are read; otherwise a zero for Yellow Sun could
  // merely mean that nothing had been asked yet.
  ASSERT_TRUE(pc.logged("PARTY", "🎤 karaoke version for queuedsong2: none (search returned "
                                 "nothing)"));
  EXPECT_TRUE(pc.logged("PARTY", "🎤 karaoke version for queuedsong1: none (search returned "
                                 "nothing)"));
  EXPECT_EQ(pc.search->timesAsked("Red Sky karaoke"), 1);
  EXPECT_EQ(pc.search->timesAsked("Green Field karaoke"), 1);
  EXPECT_EQ(pc.search->timesAsked("Yellow Sun karaoke"), 0);
  EXPECT_EQ(pc.search->timesAsked("Old Song karaoke"), 0);
  EXPECT_EQ(pc.lines("🎤 karaoke version for oldkaraoke1"), 0);
  EXPECT_EQ(pc.cache()["oldkaraoke1"], "");
}

TEST(KaraokeLookUp, ASongThatStoppedMeanwhileIsCachedWithoutAToast) {
  KaraokeHost pc;
  pc.search->hold();
  pc.playing(kS, kTitle, 203000);
  pc.karaoke(true);
  // The search has to be under way before the next song loads, or there would be no late answer to
  // test.
  ASSERT_TRUE(eventually([&] { return pc.search->anyAsked(); }));
  pc.load("nextsong001", "Next Song");
  // Taken after the song change and before the release, so that earlier toasts do not count and
  // one caused by the late answer would.
  const size_t toasts = pc.page->count("karToast");
  pc.search->release();
  EXPECT_TRUE(pc.logged("PARTY", "🎤 karaoke version for bluemorning: none (search returned "
                                 "nothing)"));
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.cache()[kS], "");
  // Gathered just for the failure message: the toasts' keys and the tail of the log.
  std::string seen;
  for (const wire::Object& o : pc.page->named("karToast")) seen += str(o, "key") + " ";
  for (const std::string& l : pc.rec->Tail(100)) seen += "\n" + l;
  EXPECT_EQ(pc.page->count("karToast"), toasts) << seen;
}

// ---- the new-track rule ----

TEST(KaraokeNewTrack, EachStateCountsOnceAndOnlyAsItShould) {
  struct Case {
    const char* what;
    wire::PlaybackState s;
    bool newTrack;
    // The song length expected afterwards, from 1000 before the step: 0 where the track forgets
    // it, 1000 where it is kept.
    int64_t durationAfter;
  };
  // The third argument is whether it plays, the fourth the position in ms and the last the state's
  // number, Seq.
  const wire::PlaybackState s1 = wire::YtState(kS, kTitle, true, 0, 5, 1);
  wire::PlaybackState paused = wire::YtState(kS, kTitle, false, 0, 5, 5);
  // The cases run in order on one app, each judged against what the one before left, so they
  // cannot be reordered freely. A restart of the same song is a new track but keeps its length;
  // the karaoke version has another video id, so the length goes back to 0.
  const Case cases[] = {
      {"a first song", s1, true, 0},
      {"the same number again", s1, false, 1000},
      {"the same song from 0 under a new number", wire::YtState(kS, kTitle, true, 0, 5, 2), true,
       1000},
      {"the same song further on", wire::YtState(kS, kTitle, true, 5000, 5, 3), false, 1000},
      {"the same song paused at 0", paused, false, 1000},
      {"its karaoke version in its place",
       wire::YtState(kV1, "V", true, 0, 5, 6).WithKaraokeOf(kS), true, 0},
  };
  testing::Peer pc(kAlice, "Alice");
  pc.app->Start();
  // Karaoke on, with the song's lyrics held.
  pc.app->post([&] {
    // The lyrics' key is "y:" and the song's id. The last case plays another video but names kS as
    // its song, so the held lyrics still belong to it.
    pc.app->withKar([](karRun& k) {
      k.state.On = true;
      k.lyricsKey = std::string("y:") + kS;
      k.lyrics = {{1000, "la"}};
    });
  });
  int64_t lastNew = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t duration = -1;
    int64_t newFor = -1;
    // Setting the length, playing the state and reading the results share one closure, so no other
    // queued work can come in between.
    pc.app->post([&] {
      pc.app->withKar([](karRun& k) { k.durationMs = 1000; });
      pc.app->karOnPlayback(c.s);
      pc.app->withKar([&](karRun& k) { duration = k.durationMs; });
      pc.app->withPlay([&](playRun& p) { newFor = p.reportsForSeq; });
    });
    ASSERT_TRUE(drained(*pc.app));
    // reportsForSeq takes the number of the last state that counted as new. The repeated number 1
    // still equals it, which is why lastNew is compared too; number 3 does not count, so the field
    // stays at 2.
    EXPECT_EQ(newFor == c.s.Seq && newFor != lastNew, c.newTrack);
    if (c.newTrack) lastNew = c.s.Seq;
    EXPECT_EQ(duration, c.newTrack && c.durationAfter == 0 ? 0 : 1000);
  }
  // Every new track showed the song's lyrics again; none cleared them.
  for (const wire::Object& m : pc.page->named("lyrics")) EXPECT_EQ(str(m, "k"), "y:bluemorning");
  // Three of the six cases are new tracks: the first song, its restart and its karaoke version.
  EXPECT_EQ(pc.page->count("lyrics"), 3u);
  pc.app->Stop();
}

// ---- lyrics ----

constexpr const char* kSongTitle = "Artist - Song";

std::string lrc(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += fmt::format("[00:{:02d}.00]line {}\n", i + 1, i);
  return out;
}

// The record is the same whatever was asked for, so a note about another song still ends in
// "(Artist – Song)".
FakeAnswer found(int lines) {
  const wire::Object record{{"trackName", "Song"},      {"artistName", "Artist"},
                            {"instrumental", false},    {"duration", 203},
                            {"syncedLyrics", lrc(lines)}};
  return {200, "OK", {{"Content-Type", "application/json"}}, wire::Encode(record)};
}
// A service that answers but has nothing: an empty list for the search, 404 for the rest. That
// differs from one that cannot be reached.
FakeAnswer nothing(const FakeRequest& r) {
  if (r.target.starts_with("/api/search")) return {200, "OK", {}, "[]"};
  return {404, "Not Found", {}, R"({"message":"not found"})"};
}

TEST(KaraokeLyrics, FetchedOnceForTheSongAndSentToEveryone) {
  // Declared before the host, so the fake is there before the host can ask and outlives it.
  FakeSites fake([](const FakeRequest& r) { return found(24); });
  KaraokeHost pc;
  pc.playing(kS, kSongTitle, 203000);
  pc.karaoke(true);
  EXPECT_TRUE(pc.logged("PARTY", "🎤 lyrics for Artist - Song: 24 lines (Artist – Song)"));
  // One request in all: the get gave usable lines, so no search followed.
  ASSERT_EQ(fake.site.seen().size(), 1u);
  EXPECT_EQ(fake.site.seen()[0].target, "/api/get?artist_name=Artist&track_name=Song&duration=203");
  const std::optional<wire::Object> line = pc.bob.next("lyrics");
  ASSERT_TRUE(line);
  EXPECT_EQ(str(*line, "k"), "y:bluemorning");
  const wire::List* sent = wire::OptArray(&*line, "lines");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 24u);
  EXPECT_EQ(wire::Encode((*sent)[0].object()), R"({"t":1000,"x":"line 0"})");
  EXPECT_TRUE(pc.bob.next("karaoke", [](const wire::Object& o) {
    return wire::OptBool(&o, "lyrics", false);
  }));
  ASSERT_TRUE(eventually([&] { return pc.page->count("lyrics") == 1; }));
  const wire::Object shown = pc.page->named("lyrics").back();
  EXPECT_EQ(str(shown, "k"), "y:bluemorning");
  EXPECT_EQ(wire::OptArray(&shown, "lines")->size(), 24u);
  // The default is true so that a missing key fails the check as well.
  EXPECT_FALSE(wire::OptBool(&shown, "shownDefault", true));

  pc.after(1000);  // the settle wait looks again
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(fake.site.seen().size(), 1u);

  pc.karaoke(false);
  // No wait is needed, as karaoke(false) has drained the queue. Going off clears the key along
  // with the lines, whereas "none found" keeps the song's key over an empty list.
  const wire::Object cleared = pc.page->named("lyrics").back();
  EXPECT_EQ(str(cleared, "k"), "");
  EXPECT_TRUE(wire::OptArray(&cleared, "lines")->empty());
}

TEST(KaraokeLyrics, NoneFoundIsAnEmptyListForEveryone) {
  FakeSites fake(nothing);
  KaraokeHost pc;
  pc.playing(kS, kSongTitle, 203000);
  pc.karaoke(true);
  EXPECT_TRUE(pc.logged("PARTY", "🎤 lyrics for Artist - Song: none found"));
  const std::optional<wire::Object> line = pc.bob.next("lyrics");
  ASSERT_TRUE(line);
  EXPECT_EQ(str(*line, "k"), "y:bluemorning");
  EXPECT_TRUE(wire::OptArray(&*line, "lines")->empty());
  EXPECT_FALSE(pc.partyHost()->KaraokeState().Lyrics);
  ASSERT_TRUE(eventually([&] { return pc.page->count("lyrics") == 1; }));
  EXPECT_TRUE(wire::OptArray(&pc.page->named("lyrics").back(), "lines")->empty());
  EXPECT_FALSE(wire::Has(&pc.page->named("lyrics").back(), "why"));
}

// Without the internet the members hear "none" as ever; the host's own page is told why.
TEST(KaraokeLyrics, AServiceThatNeverAnswersIsSaidOnTheHostsPage) {
  FakeSites fake(nothing);
  // Just the lyrics address is changed, on a copy; the other addresses stay as the fake set them.
  // The swap comes before the host exists, so its first request already fails.
  SiteAddresses closed = Sites.Load();
  closed.lyricsOrigin = "https://127.0.0.1:1";
  const SiteAddresses was = Sites.Exchange(closed);
  KaraokeHost pc;
  pc.playing(kS, kSongTitle, 203000);
  pc.karaoke(true);
  EXPECT_TRUE(pc.logged("PARTY", "🎤 lyrics for Artist - Song: none found"));
  const std::optional<wire::Object> line = pc.bob.next("lyrics");
  ASSERT_TRUE(line);
  EXPECT_TRUE(wire::OptArray(&*line, "lines")->empty());
  EXPECT_FALSE(wire::Has(&*line, "why"));
  ASSERT_TRUE(eventually([&] { return pc.page->count("lyrics") == 1; }));
  EXPECT_EQ(str(pc.page->named("lyrics").back(), "why"), "unreached");
  // Forgotten with karaoke.
  pc.karaoke(false);
  EXPECT_FALSE(wire::Has(&pc.page->named("lyrics").back(), "why"));
  // Put back while the fake still exists, so its own clean-up finds the addresses it had set.
  Sites.Exchange(was);
}

TEST(KaraokeLyrics, AnAnswerForASongThatEndedIsDropped) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  FakeSites fake([gate](const FakeRequest& r) {
    // Just the first song's request is held. The next one asks for track_name=Other and passes, so
    // its lyrics do not depend on the gate.
    if (r.target.find("track_name=Song&") != std::string::npos) gate.wait();
    return found(8);
  });
  KaraokeHost pc;
  pc.playing(kS, kSongTitle, 203000);
  pc.karaoke(true);
  // The song changes only after its request has arrived, so an answer for the ended song is
  // certain to be outstanding.
  ASSERT_TRUE(eventually([&] { return fake.site.seen().size() == 1; }));
  pc.playing("othersong01", "Artist - Other", 190000);
  open.set_value();
  pc.after(2500);  // the settle wait of the new track fetches its lyrics
  EXPECT_TRUE(pc.logged("PARTY", "🎤 lyrics for Artist - Other: 8 lines (Artist – Song)"));
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.lines("🎤 lyrics for Artist - Song"), 0);
  for (const wire::Object& m : pc.page->named("lyrics")) EXPECT_NE(str(m, "k"), "y:bluemorning");
}

TEST(KaraokeLyrics, AMemberKeepsLyricsThatCameBeforeTheirSong) {
  Joined pc;
  pc.bob.write(wire::Object{{"type", "karaoke"}, {"on", true}, {"kw", 2}});
  pc.bob.write(wire::Object{{"type", "lyrics"},
                            {"k", "y:bluemorning"},
                            {"lines", wire::List{wire::Object{{"t", 1000}, {"x", "la"}}}}});
  // Waiting here makes sure the lyrics were taken in before the song starts. The start then shows
  // them a second time instead of clearing them, hence the count of 2 below.
  ASSERT_TRUE(eventually([&] { return pc.alice.page->count("lyrics") == 1; }));
  pc.play(kS, 1);
  ASSERT_TRUE(drained(*pc.alice.app));
  ASSERT_TRUE(eventually([&] { return pc.alice.page->count("lyrics") == 2; }));
  for (const wire::Object& m : pc.alice.page->named("lyrics")) {
    EXPECT_EQ(str(m, "k"), "y:bluemorning");
    EXPECT_EQ(wire::OptArray(&m, "lines")->size(), 1u);
  }
}

// ---- the party's end ----

TEST(KaraokeParty, AnswersThatOutliveTheirPartyChangeNothing) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Atomic, because the fake's handler counts outside the test's own thread. Both counters are
  // declared before the fake that refers to them and so outlive it.
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  FakeSites fake([gate, &asked, &answered](const FakeRequest&) {
    asked++;
    gate.wait();
    answered++;
    return found(8);
  });
  KaraokeHost pc;
  pc.probe->set(kV1, playable::kPlays);
  pc.search->answer(kQuery, {karaokeHit(kV1, "Blue Morning (Karaoke Version)")});
  pc.search->hold();
  pc.playing(kS, kTitle, 203000);
  pc.karaoke(true);
  // Both look-ups must be out before the party ends: the search is stopped by hold() and the
  // lyrics by the gate.
  ASSERT_TRUE(eventually([&] { return pc.search->anyAsked() && asked.load() == 1; }));
  pc.app->leaveParty("a new party");
  ASSERT_GT(pc.host(false), 0);
  // The new party plays the same song, so a check by song id alone would take the old answers for
  // current ones.
  pc.load(kS, kTitle);
  const wire::KaraokeState told = pc.partyHost()->KaraokeState();
  pc.search->release();
  open.set_value();
  // Both answers are on their way to the work queue once the probe and the service answered.
  ASSERT_TRUE(eventually([&] { return pc.probe->timesAsked(kV1) == 1 && answered.load() == 1; }));
  // Drained twice, so that work posted by a closure of the first pass has run as well.
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_TRUE(drained(*pc.app));
  EXPECT_EQ(pc.lines("🎤 karaoke version for"), 0);
  EXPECT_EQ(pc.lines("🎤 lyrics for"), 0);
  EXPECT_TRUE(pc.cache().empty());
  EXPECT_EQ(pc.partyHost()->KaraokeState(), told);
  EXPECT_EQ(pc.state().VideoId, kS);
}

TEST(KaraokeParty, TheTeardownEndsEachPartInOrder) {
  Hosting pc;
  std::vector<std::string> order;
  std::mutex mu;
  // Declared after order and mu, so the hook is taken out before the things it writes to are
  // destroyed.
  testing::Restore hooks(seamHookSeen, [&](std::string_view h) {
    std::lock_guard lock(mu);
    // This list is a filter, not the expected order: other hooks are ignored, and the names are
    // kept as they arrive.
    for (const char* part : {"stageTeardown", "singerLeadTeardown", "micCheckClose",
                             "voiceSenderStop", "voiceListenerStop", "nativeOutTeardown",
                             "voiceRelayStop"})
      if (h == part) order.emplace_back(h);
  });
  // A lowered level is set first, so that the teardown has something to bring back to 100.
  pc.app->post([&] { pc.app->withKar([](karRun& k) { k.duck = 40; }); });
  ASSERT_TRUE(drained(*pc.app));
  pc.app->leaveParty("the end");
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"stageTeardown", "singerLeadTeardown",
                                             "micCheckClose", "voiceSenderStop",
                                             "voiceListenerStop", "nativeOutTeardown",
                                             "voiceRelayStop"}));
  const std::vector<wire::Object> ducks = pc.page->named("duck");
  ASSERT_FALSE(ducks.empty());
  EXPECT_EQ(wire::OptInt(&ducks.back(), "pct", 0), 100);
}

}  // namespace play_test
}  // namespace palimbrosa::app::playtest
