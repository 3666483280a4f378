/*
 * Checks how pasted text becomes an answer for the page, which redirects are followed, how a song
 * is named in the logs and how a full queue is worded. Most link tests start a fake site whose
 * answers come from one function, call the resolver directly and read its messages in order, a
 * toast coming before the final answer. The fake has to stay alive while links are being resolved.
 * The last two tests send their input through a peer's app instead, so they wait for the page's
 * messages before reading them.
 */
#include "app/songs/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "peer.h"
#include "sites_fake.h"
#include "jrt/text.h"
#include "wire/codec.h"
#include "wire/songid.h"

namespace palimbrosa::app {
namespace links_test {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeSites;

// Serves as the artist part of Long1's description. At 70 characters it is left out of the query,
// which stays "Song", while Short1's "Artist" is added to give "Song Artist".
const std::string kLongDescription(70, 'd');

// Answers are chosen by the request target alone, not by the host. A target that is not listed
// gets a 404, and some cases rely on that: Bare1 and Huge2 have no oEmbed answer and fall back to
// their page, and None1 has neither.
FakeAnswer sites(const FakeRequest& r) {
  const std::string& t = r.target;
  auto json = [](const std::string& body) { return FakeAnswer{200, "OK", {}, body}; };
  auto moved = [](const std::string& to) {
    return FakeAnswer{302, "Found", {{"Location", to}}, "moved"};
  };
  // The key is spelled Title, and its value holds outer spaces and an escaped tab. The expected
  // "Never Gonna" therefore needs a key match that ignores case and a title with its blanks
  // tidied.
  if (t == "/oembed?format=json&url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ")
    return json(R"({"provider":"x","Title":"  Never\tGonna  "})");
  if (t.rfind("/sc/oembed?format=json&url=https%3A%2F%2Fsoundcloud.com%2Fartist%2Ftrack", 0) == 0)
    return json(R"({"title":")" + std::string(300000, 'a') + R"("})");
  if (t == "/abc") return moved("https://elsewhere.test/x");
  if (t == "/ghi") return moved("https://x.soundcloud.com/a/b");
  if (t == "/sp/oembed?url=https%3A%2F%2Fopen.spotify.com%2Ftrack%2FLong1") return json(R"({"title":"Song"})");
  if (t == "/sp/oembed?url=https%3A%2F%2Fopen.spotify.com%2Ftrack%2FShort1") return json(R"({"title":"Song"})");
  if (t == "/track/Long1")
    return json(R"(<meta property="og:description" content=")" + kLongDescription + R"( · Song">)");
  // The attributes come in the opposite order to Long1's, content before property, and the artist
  // must still be found.
  if (t == "/track/Short1")
    return json(R"(<meta content="  Artist · Song · 2020" property="og:description">)");
  if (t == "/track/Bare1") return json(R"(<meta property="og:title" content="Only &amp; Page">)");
  // Titles a whole page long, full of control characters: in the oEmbed answer, and in the page.
  if (t == "/sp/oembed?url=https%3A%2F%2Fopen.spotify.com%2Ftrack%2FHuge1") {
    // The raw string adds JSON escapes, not control characters; those appear once the answer is
    // decoded. The page for Huge2 below holds the real bytes instead.
    std::string title;
    while (title.size() < 300000) title += R"(a\tb\u0001\n)";
    return json(R"({"title":")" + title + R"("})");
  }
  if (t == "/track/Huge2") {
    std::string title;
    while (title.size() < 390000) title += "a\tb\x01\n";
    return json(R"(<meta property="og:title" content=")" + title +
                "\"><meta property=\"og:description\" content=\"Art\x07ist · x\">");
  }
  return FakeAnswer{404, "Not Found", {}, ""};
}

// What one resolve told the page, in order.
std::vector<wire::Object> resolved(const std::string& text, const std::string& forTag = "add") {
  // The callback fills this local vector by reference and the vector is returned straight after
  // the call, so the helper relies on every message arriving before resolveLink returns.
  std::vector<wire::Object> out;
  resolveLink(text, forTag, [&](const wire::Object& m) { out.push_back(m); });
  return out;
}

std::string str(const wire::Object& m, const char* key) { return wire::OptString(&m, key, "<none>"); }

TEST(Resolve, TurnsPastedTextIntoASongASearchOrNothing) {
  FakeSites fake(sites);
  const wire::Film& film = wire::FilmAt(0);
  const std::string shortLink = "https://on.soundcloud.com/abc";
  struct Case {
    std::string text;
    std::string kind, id, title, query, toast;
  };
  // Each row gives the text, then the expected kind, id, title, query and toast. A film link with
  // blanks around it is that film, but "see " before it turns the whole text into a search. With
  // two links in one text, the YouTube link standing first is taken.
  const std::vector<Case> cases = {
      {"  \t ", "none", "<none>", "<none>", "", ""},
      {" " + film.link + " ", "yt", film.id, std::string(film.title), "<none>", ""},
      {"see " + film.link, "search", "<none>", "<none>", "see " + film.link, ""},
      {"https://youtu.be/dQw4w9WgXcQ and https://soundcloud.com/artist/track", "yt",
       "dQw4w9WgXcQ", "Never Gonna", "<none>", ""},
      // A short link led outside the three sites stays the short link.
      {"http://on.soundcloud.com/abc", "sc", wire::ScEncode(shortLink), "", "<none>", ""},
      // Led to a host the party does not take: the toast, then nothing.
      {"https://on.soundcloud.com/ghi", "none", "<none>", "<none>",
       "https://on.soundcloud.com/ghi", "That SoundCloud link could not be used."},
      {"https://open.spotify.com/track/Long1", "spotify", "<none>", "<none>", "Song", ""},
      {"https://open.spotify.com/track/Short1", "spotify", "<none>", "<none>", "Song Artist", ""},
      {"https://open.spotify.com/track/Bare1", "spotify", "<none>", "<none>", "Only &amp; Page", ""},
      {"https://open.spotify.com/track/None1", "search", "<none>", "<none>",
       "https://open.spotify.com/track/None1",
       "Spotify did not say what that song is — search for it instead."},
      {" never gonna give ", "search", "<none>", "<none>", "never gonna give", ""},
  };
  for (const Case& c : cases) {
    auto got = resolved(c.text);
    // A toast is a message of its own before the answer, so a row with one expects two messages
    // and a row without expects one.
    ASSERT_EQ(got.size(), c.toast.empty() ? 1u : 2u) << c.text;
    if (!c.toast.empty()) {
      EXPECT_EQ(str(got[0], "m"), "toast");
      EXPECT_EQ(pagewords::shown(got[0]), c.toast);
    }
    const wire::Object& a = got.back();
    EXPECT_EQ(str(a, "m"), "resolved");
    EXPECT_EQ(str(a, "for"), "add");
    EXPECT_EQ(str(a, "kind"), c.kind) << c.text;
    EXPECT_EQ(str(a, "videoId"), c.id) << c.text;
    EXPECT_EQ(str(a, "title"), c.title) << c.text;
    EXPECT_EQ(str(a, "query"), c.query) << c.text;
  }
}

TEST(Resolve, AnAudioSiteTitleIsHeldToTheTitleLimit) {
  FakeSites fake(sites);
  auto got = resolved("https://soundcloud.com/artist/track");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "kind"), "sc");
  EXPECT_EQ(str(got[0], "title"), std::string(160, 'a'));
}

TEST(Resolve, AMusicSiteTitleAWholePageLongGivesACappedGuardedQuery) {
  FakeSites fake(sites);
  // Huge1 brings its title through oEmbed and Huge2 through the page, so both ways in are held to
  // the same limit.
  for (const char* link :
       {"https://open.spotify.com/track/Huge1", "https://open.spotify.com/track/Huge2"}) {
    auto got = resolved(link);
    ASSERT_EQ(got.size(), 1u) << link;
    EXPECT_EQ(str(got[0], "kind"), "spotify") << link;
    const std::string q = str(got[0], "query");
    EXPECT_LE(jrt::Len(q), 200) << link;
    // "a\tb" has become "a b": the tab turns into a space instead of joining the two letters. A
    // failure prints just the first 40 bytes of the query.
    EXPECT_TRUE(q.rfind("a b", 0) == 0) << link << ": " << q.substr(0, 40);
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative; c >= 0 keeps
    // them from being counted as control characters.
    EXPECT_EQ(std::count_if(q.begin(), q.end(), [](char c) { return c >= 0 && c < 0x20; }), 0)
        << link;
  }
}

TEST(Resolve, FilmsNeedNoNetworkAndABareIdResolvesWithTheSiteDown) {
  FakeSites fake(sites);
  // With the site stopped no title can be fetched, so the bare id still resolves as a song but
  // with an empty title.
  fake.site.stop();
  auto bare = resolved("dQw4w9WgXcQ");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(str(bare[0], "kind"), "yt");
  EXPECT_EQ(str(bare[0], "videoId"), "dQw4w9WgXcQ");
  EXPECT_EQ(str(bare[0], "title"), "");
  auto film = resolved(wire::FilmAt(1).link);
  EXPECT_EQ(str(film[0], "videoId"), wire::FilmAt(1).id);
  EXPECT_EQ(fake.site.count(), 0u);
}

TEST(ResolveRedirect, StaysWithinTheThreeSitesAndFiveHops) {
  // Atomic, so the count holds whichever thread the fake answers on.
  std::atomic<int> hops{0};
  FakeSites fake([&](const FakeRequest& r) {
    hops++;
    if (r.target == "/loop") return FakeAnswer{301, "Moved Permanently", {{"Location", "/loop"}}, ""};
    if (r.target == "/tohttp")
      return FakeAnswer{301, "Moved Permanently", {{"Location", "HTTP://soundcloud.com/a/b"}}, ""};
    return FakeAnswer{200, "OK", {}, ""};
  });
  // The address leads to itself, so following stops after five requests and the link that was
  // passed in comes back.
  EXPECT_EQ(ResolveRedirect("https://on.soundcloud.com/loop"), "https://on.soundcloud.com/loop");
  EXPECT_EQ(hops, 5);
  // The target's upper-case HTTP scheme comes back as https. This takes two requests, one for the
  // short link and one for its target, and the outside address below takes none: 5 + 2 + 0 = 7.
  EXPECT_EQ(ResolveRedirect("http://on.soundcloud.com/tohttp"), "https://soundcloud.com/a/b");
  EXPECT_EQ(ResolveRedirect("https://elsewhere.test/x"), "https://elsewhere.test/x");
  EXPECT_EQ(hops, 7);

  // Case is ignored in the host but not in the scheme. A port, a user name, a longer name ending
  // in the site's, or the site's name as the start of another host all make the address fail.
  for (const auto& [address, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://on.soundcloud.com/x", true},
           {"https://SoundCloud.com/x", true},
           {"https://open.spotify.com/track/x", true},
           {"https://spotify.link/x", true},
           {"https://notsoundcloud.com/x", false},
           {"HTTPS://soundcloud.com/x", false},
           {"http://soundcloud.com/x", false},
           {"https://soundcloud.com:443/x", false},
           {"https://u@soundcloud.com/x", false},
           {"https://soundcloud.com.evil.test/x", false},
       })
    EXPECT_EQ(redirectAllowed(address), ok) << address;
}

TEST(SongName, NamesTheSongForTheLogs) {
  wire::PlaybackState s;
  EXPECT_EQ(songName(s), "nothing");
  s.Source = "file";
  s.FileId = "0123456789abcdef";
  s.Title = std::string(50, 'x');
  EXPECT_EQ(songName(s), "a music file (" + std::string(40, 'x') + ")");
  // Clears Source and FileId as well; otherwise the state would still describe a music file.
  s = {};
  s.VideoId = wire::ScEncode("https://soundcloud.com/a/b");
  s.Title = " Tr\tack ";
  EXPECT_EQ(songName(s), "a SoundCloud track (Tr ack)");
  s.VideoId = wire::FilmAt(0).id;
  EXPECT_EQ(songName(s), "a film (Tr ack)");
  s.VideoId = "dQw4w9WgXcQ";
  s.Title = "";
  EXPECT_EQ(songName(s), "dQw4w9WgXcQ");
  s.Title = "Song";
  EXPECT_EQ(songName(s), "Song");
}

// The page's message reaches resolve on a task; without "for" the answer is for "play".
TEST(Resolve, ThePagesMessageIsAnsweredForPlayByDefault) {
  FakeSites fake(sites);
  testing::Peer pc("pc-1111111111111111", "Desk");
  pc.app->HandleMessage(R"({"m":"resolve","text":"   "})");
  pc.app->HandleMessage(R"({"m":"resolve","text":"a b","for":"add"})");
  // The two answers may land in either order, so the test waits for both and then files them under
  // their "for" value.
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("resolved") == 2; }));
  std::map<std::string, std::string> byFor;
  for (const wire::Object& m : pc.page->named("resolved"))
    byFor[str(m, "for")] = str(m, "kind") + "/" + str(m, "query");
  EXPECT_EQ(byFor["play"], "none/");
  EXPECT_EQ(byFor["add"], "search/a b");
}

// A pasted song meets a queue of 80: the hosting PC's page and a member PC's page are both told
// in the page's own words (the member through the host's refusal, which a phone shows as it is),
// and neither hears the refusal's English text.
TEST(QueueAdd, AFullQueueIsWordedByThePageOnTheHostAndOnAMember) {
  testing::Peer host("pc-1111111111111111", "Host");
  testing::Peer guest("pc-2222222222222222", "Guest");
  const int port = host.host(false);
  ASSERT_GT(port, 0);
  guest.join(port);
  // The guest has to be connected before it adds a song, since its refusal comes from the host.
  ASSERT_TRUE(guest.viewBecomes(
      [](const wire::Object& v) { return wire::OptBool(&v, "connected", false); }));
  host.app->loadYt("dQw4w9WgXcQ", "Playing");
  // Four letters and seven digits make ids of 11 characters, the length of a YouTube id, each one
  // different.
  for (int i = 0; i < 80; ++i)
    host.app->queueAdd(fmt::format("song{:07d}", i), "Waiting");
  auto full = [](testing::Peer& p) {
    return testing::eventually([&] {
      for (const wire::Object& m : p.page->named("toastKey"))
        if (wire::OptString(&m, "key", "") == "QUEUE_FULL" && wire::OptInt(&m, "n", 0) == 80)
          return true;
      return false;
    });
  };
  // The limit includes the 80th song; the next one added is the first to be refused.
  EXPECT_EQ(host.page->count("toastKey"), 0u) << "80 songs fit";

  host.app->queueAdd("abcdefghijk", "No Room");
  EXPECT_TRUE(full(host));
  guest.app->queueAdd("abcdefghijk", "No Room");
  EXPECT_TRUE(full(guest));
  EXPECT_EQ(guest.page->count("denied"), 0u);
  EXPECT_EQ(host.page->count("denied"), 0u);
  // The guest does receive the host's refusal, but it goes to the log once and not to the page as
  // a denied message.
  EXPECT_EQ(guest.linesWith("denied: " + std::string(party::kQueueFullReason)), 1);
}

}  // namespace links_test
}  // namespace palimbrosa::app
