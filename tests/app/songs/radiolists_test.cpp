/*
 * Checks how the auto-DJ gets its songs: text from YouTube answers is unescaped and cut, parsed
 * into Hit lists, then filtered into candidates. The tests follow that path, from the string
 * helpers through parseMixHits and parseRelatedHits to autoDjLists, which asks for the seed's mix
 * first and falls back to the watch-next list. Answers come from the next_answers.h builders, so
 * expected ids are written as padId of a short name. scriptedSite replaces the network and the
 * waits with recorded calls, while one test sends innerTube's requests to FakeSites.
 */
#include "app/songs/radiolists.h"

#include <gtest/gtest.h>

#include <atomic>

#include "next_answers.h"
#include "sites_fake.h"

namespace palimbrosa::app {
namespace radiolists_test {

using testing::FakeSites;
using testing::lockup;
using testing::mixAnswer;
using testing::mixEntry;
using testing::oldEntry;
using testing::padId;
using testing::relatedAnswer;

// A newline or tab escape becomes a space, and a backslash that ends the text stays as it is. In
// the signed case the four units "+041" parse as hex 41, which is 65, the letter A.
TEST(YtUnescape, ReadsEscapesByUtf16Units) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {R"(a\nb\tc)", "a b c"},
      {R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!"},  // one emoji from a pair
      {R"(\ud83d alone)", "? alone"},             // a lone surrogate
      {R"(\uZZ12x)", "?ZZ12x"},                   // bad digits: "?" then the four units as text
      {R"(\u+041)", "A"},                         // Integer.parseInt takes a sign
      {R"(\u-)", "u-"},                           // fewer than four units after the u
      {R"(\"q\" \/ \\)", R"("q" / \)"},
      {"end\\", "end\\"},
      {R"(\uff21x)", "\xEF\xBC\xA1x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ytUnescape(c.in), c.out) << c.in;
  // Trimming has to see the decoded text: the escaped space and the escaped newline become real
  // spaces first, and only then can both ends be stripped down to "Song".
  EXPECT_EQ(ytText(R"(  \u0020 Song\n )"), "Song");
  EXPECT_EQ(javaParseHex(u"-00A"), -10);
  EXPECT_EQ(javaParseHex(u"+"), std::nullopt);
  EXPECT_EQ(javaParseHex(u"\uFF11\uFF10"), 16);  // full-width digits count, as on the phones
}

// Braces count only outside strings, and an escaped quote does not end a string. In the first
// input the braces inside the value of "a" are skipped, the empty object of "b" opens and closes
// one level, and the next brace ends the cut before "tail".
TEST(CutObject, StopsAtTheClosingBraceOutsideStrings) {
  EXPECT_EQ(cutObject(R"(:{"a":"}{\"}","b":{}}tail)"), R"(:{"a":"}{\"}","b":{}})");
  // The cut may start inside an object: with no opening brace seen, the first closing one already
  // ends it. Text that never closes comes back whole, as the next case shows.
  EXPECT_EQ(cutObject(R"("a":1},"next":{})"), R"("a":1})");
  EXPECT_EQ(cutObject(R"(:{"open")"), R"(:{"open")");
  // The literal is split because b and c are hex digits and would otherwise be read as part of the
  // \x80 escape.
  const std::string s = "a\xF0\x9F\x98\x80" "bc";
  // The result is a byte offset although the distance is in UTF-16 units: "a" is one unit and one
  // byte, the emoji two units and four bytes, so three units end at byte 5. A distance past the
  // end stops at the end.
  EXPECT_EQ(unitsAhead(s, 0, 3), 5u);  // the emoji counts two units
  EXPECT_EQ(unitsAhead(s, 1, 99), s.size());
}

TEST(MixList, DropsTheSeedAndKeepsUpToTwentyFiveWithTheirFacts) {
  const std::string seed = padId("seed");
  std::string entries = mixEntry(seed, "The Seed", "3:00") + ",";
  for (int i = 0; i < 30; i++)
    entries += mixEntry(padId("m" + std::to_string(i)), "Song \\u00e9 " + std::to_string(i),
                        i == 1 ? "" : "4:05", i == 2) + ",";
  const std::vector<Hit> hits = parseMixHits(mixAnswer(entries), seed, kMixMax);
  ASSERT_EQ(hits.size(), 25u);
  // The seed headed the answer and takes no place in the result, so m0 comes first and m24 is the
  // twenty-fifth. Its length "4:05" is 4 * 60 + 5 = 245 seconds.
  EXPECT_EQ(hits[0].VideoId, padId("m0"));
  EXPECT_EQ(hits[0].Title, "Song \xC3\xA9 0");
  EXPECT_EQ(hits[0].DurationSec, 245);
  EXPECT_EQ(hits[0].Channel, "Chan \"A\"");
  EXPECT_EQ(hits[1].DurationSec, 0);
  EXPECT_TRUE(hits[2].Live);
  EXPECT_FALSE(hits[0].Live);
  EXPECT_EQ(hits[24].VideoId, padId("m24"));
}

TEST(RelatedList, ReadsLockupsSkippingWhatIsNotOneVideo) {
  const std::string text = relatedAnswer(
      lockup(padId("list"), "A playlist", "12 videos", "LOCKUP_CONTENT_TYPE_PLAYLIST") + "," +
      lockup(padId("v1"), R"(First \u0026 Best)", "1:02:03") + "," +
      lockup(padId("short"), "A short", "0:30", "LOCKUP_CONTENT_TYPE_VIDEO",
             R"(,"onTap":{"url":"/shorts/abc"})") + "," +
      lockup(padId("live"), "On air", "LIVE", "LOCKUP_CONTENT_TYPE_VIDEO",
             R"(,"x":"THUMBNAIL_OVERLAY_BADGE_STYLE_LIVE")") + "," +
      lockup(padId("club"), "Members", "3:00", "LOCKUP_CONTENT_TYPE_VIDEO",
             R"(,"x":"BADGE_MEMBERS_ONLY")") + "," + lockup(padId("v1"), "Again", "3:00") + "," +
      lockup(padId("v2"), "Second", "soon"));
  const std::vector<Hit> hits = parseRelatedHits(text, kRelatedMax);
  // Of the seven lockups, the playlist, the short, the live stream and the members-only video are
  // dropped, and so is the second v1. The first v1 wins, so its title and its length stand:
  // 1:02:03 is 3600 + 120 + 3 = 3723 seconds.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].VideoId, padId("v1"));
  EXPECT_EQ(hits[0].Title, "First & Best");
  EXPECT_EQ(hits[0].DurationSec, 3723);
  EXPECT_EQ(hits[0].Channel, "The Channel");
  EXPECT_EQ(hits[1].VideoId, padId("v2"));
  EXPECT_EQ(hits[1].DurationSec, 0);  // no badge is a length
  EXPECT_EQ(parseRelatedHits(text, 1).size(), 1u);
}

TEST(RelatedList, FallsBackToOlderRenderersThenToBareIds) {
  const std::string end = relatedAnswer(oldEntry("endScreenVideoRenderer", padId("e1"), "End", "2:10") +
                                        oldEntry("compactVideoRenderer", padId("c1"), "Compact", "2:20"));
  std::vector<Hit> hits = parseRelatedHits(end, kRelatedMax);
  // The renderers are not merged: once end screen entries are found, the compact entry in the same
  // answer is left out.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].VideoId, padId("e1"));
  EXPECT_EQ(hits[0].Channel, "Old Channel");

  hits = parseRelatedHits(relatedAnswer(oldEntry("compactVideoRenderer", padId("c1"), "Compact", "2:20") +
                                        oldEntry("videoRenderer", padId("c2"), "Plain", "12:00")),
                          kRelatedMax);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Title, "Compact");
  EXPECT_EQ(hits[1].DurationSec, 720);

  // With no known renderer left, plain videoId values are collected, each id once and without a
  // title. The mix parser has no such fallback and returns nothing for a bare id.
  hits = parseRelatedHits(R"({"a":{"videoId":"bare1234567"},"b":{"videoId":"bare1234567"},"c":{"videoId":"bare7654321"}})",
                          kRelatedMax);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].VideoId, "bare7654321");
  EXPECT_EQ(hits[1].Title, "");
  EXPECT_TRUE(parseMixHits(R"({"videoId":"bare1234567"})", "x", kMixMax).empty());
}

// The "next" endpoint answered by a script: each call takes the next answer.
struct scriptedSite {
  std::vector<webAnswer> answers;
  std::vector<std::string> asked;  // the playlist asked for, "-" for none
  std::vector<int> pauses;
  // The returned function holds a pointer to this object, so the site must outlive it.
  SitePost post() {
    return [this](const std::string& endpoint, const wire::Object& body) {
      EXPECT_EQ(endpoint, "next");
      auto p = body.find("playlistId");
      asked.push_back(p == body.end() ? "-" : p->second.text());
      // The call was recorded just above, so the first one sees size 1 and takes answer 0. Calls
      // beyond the script get a default webAnswer.
      webAnswer a = asked.size() <= answers.size() ? answers[asked.size() - 1] : webAnswer{};
      return a;
    };
  }
  RetryPause pause() {
    // The wait is only written down, which keeps the retry cases instant and lets them check its
    // length.
    return [this](int ms) { pauses.push_back(ms); };
  }
};

// A webAnswer holds the body and then the error. An answer without a body and a 503 are each tried
// once more after 800 ms; if the second try brings nothing either, the result is not ok and the
// related list is not asked for.
TEST(AutoDjLists, TakesTheMixElseWatchNextRetryingOnlyWhatMayPass) {
  const std::string seed = padId("seed");
  const std::string mix = mixAnswer(mixEntry(padId("m1"), "Mixed", "3:00"));
  const std::string related = relatedAnswer(lockup(padId("r1"), "Related", "3:00"));
  // This mix parses to an empty list because the seed is dropped, which is what sends autoDjLists
  // on to the related list.
  const std::string emptyMix = mixAnswer(mixEntry(seed, "Only the seed", "3:00"));
  struct Case {
    const char* name;
    std::vector<webAnswer> answers;
    std::vector<std::string> asked;
    std::vector<int> pauses;
    std::string from, firstId;
    bool ok;
  } cases[] = {
      {"mix", {{mix, ""}}, {"RD" + seed}, {}, kFromMix, padId("m1"), true},
      {"empty mix", {{emptyMix, ""}, {related, ""}}, {"RD" + seed, "-"}, {}, kFromRelated, padId("r1"), true},
      {"no answer at all", {{"", "connection refused"}, {"", "connection refused"}},
       {"RD" + seed, "RD" + seed}, {800}, kFromMix, "", false},
      {"5xx once", {{"oops", "youtube answered 503 Busy"}, {mix, ""}}, {"RD" + seed, "RD" + seed},
       {800}, kFromMix, padId("m1"), true},
      // A refusal with a body is an answer: not asked again, and the related list is tried.
      {"4xx", {{"no", "youtube answered 404 Not Found"}, {related, ""}}, {"RD" + seed, "-"}, {},
       kFromRelated, padId("r1"), true},
  };
  for (const Case& c : cases) {
    scriptedSite site{c.answers, {}, {}};
    const hitList got = autoDjLists(site.post(), seed, site.pause());
    EXPECT_EQ(site.asked, c.asked) << c.name;
    EXPECT_EQ(site.pauses, c.pauses) << c.name;
    EXPECT_EQ(got.from, c.from) << c.name;
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.hits.empty() ? "" : got.hits[0].VideoId, c.firstId) << c.name;
  }
  // A seed that is not a YouTube id succeeds with no hits and without a single request.
  scriptedSite none;
  EXPECT_TRUE(autoDjLists(none.post(), "sc:abc", none.pause()).ok);
  EXPECT_TRUE(none.asked.empty());
}

TEST(AutoDjLists, AsksTheSitesNextEndpoint) {
  const std::string seed = padId("seed");
  FakeSites fake([&](const testing::FakeRequest& r) {
    // Both requests go to the same endpoint, so only the playlistId in the body tells the mix from
    // the related list.
    if (r.body.find("playlistId") != std::string::npos)
      return testing::FakeAnswer{200, "OK", {}, mixAnswer(mixEntry(seed, "Seed", "1:00"))};
    return testing::FakeAnswer{200, "OK", {}, relatedAnswer(lockup(padId("r1"), "Related", "3:00"))};
  });
  const hitList got = autoDjLists(innerTube, seed);
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.from, "watch-next");
  const auto seen = fake.site.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/youtubei/v1/next?prettyPrint=false");
  // padId fills "seed" with underscores to eleven characters, and the mix playlist is that id
  // behind "RD".
  EXPECT_NE(seen[0].body.find(R"("playlistId":"RDseed_______","videoId":"seed_______")"),
            std::string::npos);
}

Hit hit(const std::string& id, const std::string& title, int64_t sec, bool live = false) {
  return Hit{padId(id), title, sec, "", live};
}

// Both length limits are inclusive: 70 and 720 stay, 69 and 721 go. The seed, a song already
// heard, a live stream and a hit without an id are dropped whatever their length.
TEST(SongCandidates, KeepsOneSongOfAPlausibleLength) {
  const std::vector<Hit> hits = {
      hit("seed", "The seed", 200), hit("s69", "a", 69),  hit("s70", "b", 70),
      hit("s720", "c", 720),        hit("s721", "d", 721), hit("heard", "e", 200),
      hit("live", "f", 200, true),  Hit{"", "g", 200, "", false}};
  heardSet heard{padId("heard")};
  std::vector<std::string> ids;
  for (const Hit& h : songCandidates(hits, padId("seed"), heard, 70, 720, false))
    ids.push_back(h.VideoId);
  EXPECT_EQ(ids, (std::vector<std::string>{padId("s70"), padId("s720")}));

  // With the last argument true, hits of unknown length are the ones taken, judged by title: the
  // endless radio is dropped, the one that looks like many songs moves behind the single songs,
  // and the hit with a known length is left out.
  const std::vector<Hit> free = {
      hit("many", "Best of the 90s", 0), hit("one", "A Song (Official Video)", 0),
      hit("radio", "lofi hip hop radio - beats to relax", 0), hit("timed", "Timed", 200),
      hit("two", "Another Song", 0)};
  ids.clear();
  for (const Hit& h : songCandidates(free, padId("seed"), heard, 70, 720, true))
    ids.push_back(h.VideoId);
  EXPECT_EQ(ids, (std::vector<std::string>{padId("one"), padId("two"), padId("many")}));
}

TEST(TitleTests, EndlessManyAndPlain) {
  struct Case {
    std::string title;
    bool endless, many;
  } cases[] = {
      {"Song (Official Video)", false, false},
      {"Song [Official 24/7 stream]", true, false},
      {"lofi radio to study", true, false},
      {"Chill beats 24/7 radio", true, false},
      {"Band - live stream tonight", true, false},
      {"Live: on stage", true, false},
      {"\xF0\x9F\x94\xB4 on air", true, false},
      {"Top music video 24/7", false, false},  // music video is no music channel
      {"Best of Band", false, true},
      {"Greatest Hits full album", false, true},
      {"10 hours of rain", false, true},
      {"Song - Official Music Video", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looksEndless(c.title), c.endless) << c.title;
    EXPECT_EQ(looksLikeMany(c.title), c.many) << c.title;
  }
  // A removed bracket leaves a space behind, next to the one before it, hence two. Brackets that
  // say 24/7 or name a guest stay, because the first marks an endless stream and the second
  // belongs to the song.
  EXPECT_EQ(plainTitle("Song (Official Video)"), "Song  ");
  EXPECT_EQ(plainTitle("Song [official 24/7] (live at Wembley)"), "Song [official 24/7]  ");
  EXPECT_EQ(plainTitle("Song (feat. Her) - Lyrics | Official Video - HD"), "Song (feat. Her)");
  EXPECT_EQ(plainTitle("(Audio)"), " ");
}

}  // namespace radiolists_test
}  // namespace palimbrosa::app
