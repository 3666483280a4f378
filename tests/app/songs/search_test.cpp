/*
 * Checks how a song search reads the site's answer and how it falls back when the answer holds
 * nothing. The parser tests hand text straight to parseBlocks, unescape and parseDuration. The
 * request tests let FakeSites stand in for the site: a handler picks the answer from the request,
 * and the recorded requests show what SearchYouTube asked and in what order. The last tests send
 * page messages through a Peer's app and wait for its searchResults. Bodies come from block,
 * simple and results, which paste text together without escaping it.
 */
#include "app/songs/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <random>

#include "peer.h"
#include "sites_fake.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace search_test {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeSites;

// One result block as the site writes it.
std::string block(const std::string& id, const std::string& title, const std::string& more = "") {
  // Title and more go in as raw JSON: title must be a complete value, such as simple's object, and
  // more must bring its own leading comma.
  return R"("videoRenderer":{"videoId":")" + id + R"(","title":)" + title + more + "}";
}
// Nothing is escaped here, so a caller can pass an escape just as the site would send it, or a
// broken one on purpose.
std::string simple(const std::string& t) { return R"({"simpleText":")" + t + R"("})"; }

TEST(ParseBlocks, CutsHitsOutOfTheAnswer) {
  const std::string answer =
      "{" +
      block("aaaaaaaaaaa", simple("First \\u00e9\\nsong"),
            R"(,"lengthText":{"accessibility":{},"simpleText":"1:02:03"},)"
            R"("ownerText":{"runs":[{"text":"Chan\tnel"}]})") +
      "," +
      block("bbbbbbbbbbb", simple("X"),
            R"(,"runs":[{"text":"4:05"},{"text":"1.2M views"},{"text":" Real title "}])") +
      "," + block("aaaaaaaaaaa", simple("Duplicate")) + "," +
      block("ccccccccccc", R"({"runs":[{"text":"9"}]})") + "," +
      block("ddddddddddd", simple("Long") + R"(,"lengthText":)" + std::string(300, ' ') +
                               R"("simpleText":"3:45")") +
      "}";
  // Five different blocks with one id repeated would be six; here five blocks carry four ids, and
  // the second block of aaaaaaaaaaa is dropped, so its first title stands.
  auto hits = parseBlocks(answer, 24, "\"videoRenderer\"");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].VideoId, "aaaaaaaaaaa");
  EXPECT_EQ(hits[0].Title, "First é song");
  // 1:02:03 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds. The accessibility object between the key and
  // its simpleText does not get in the way.
  EXPECT_EQ(hits[0].DurationSec, 3723);
  EXPECT_EQ(hits[0].Channel, "Chan nel");
  // The one-letter simpleText, the run that looks like a length and the run that counts views are
  // all passed over, and the first real text is taken with its outer spaces trimmed.
  EXPECT_EQ(hits[1].Title, "Real title");
  EXPECT_EQ(hits[1].Channel, "");
  EXPECT_EQ(hits[2].VideoId, "ccccccccccc");
  // The lone run "9" is not accepted as a title, so the id stands in and the hit is never left
  // without a name.
  EXPECT_EQ(hits[2].Title, "ccccccccccc");
  EXPECT_EQ(hits[3].DurationSec, 0);  // the length is too far from its key
  // An unknown channel is left out of the JSON, while an unknown length is still written as 0. The
  // 4:05 in the runs is not taken as a length, as it has no lengthText key.
  EXPECT_EQ(wire::Encode(hits[1].ToJSON()),
            R"({"durationSec":0,"title":"Real title","videoId":"bbbbbbbbbbb"})");

  EXPECT_EQ(parseBlocks(answer, 2, "\"videoRenderer\"").size(), 2u);
  EXPECT_TRUE(parseBlocks("", 24, "\"videoRenderer\"").empty());
}

TEST(ParseBlocks, FallsBackToEveryBareId) {
  // The block key is missing here, so parseBlocks turns to the bare videoId values. Repeats are
  // still dropped, the limit still holds, and each id serves as its own title.
  const std::string changed =
      R"({"x":{"videoId":"aaaaaaaaaaa"},"y":{"videoId":"bbbbbbbbbbb"},"z":{"videoId":"aaaaaaaaaaa"}})";
  auto hits = parseBlocks(changed, 24, "\"videoRenderer\"");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].VideoId, "bbbbbbbbbbb");
  EXPECT_EQ(hits[1].Title, "bbbbbbbbbbb");
  EXPECT_EQ(parseBlocks(changed, 1, "\"videoRenderer\"").size(), 1u);
}

TEST(Unescape, ReadsJsonEscapesAsTheSiteWritesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(caf\u00e9)", "café"},      {R"(caf\u00E9)", "café"},     {R"(a\nb\tc)", "a b c"},
      {R"(\"q\" \/ \\)", R"("q" / \)"}, {R"(x\uzz12y)", "x?zz12y"}, {R"(x\u12)", "xu12"},
      {R"(end\)", R"(end\)"},          {R"(\ud83d\ude00)", "😀"},    {R"(\ud83d!)", "\uFFFD!"},
      {R"(\r)", "r"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape(in), want) << in;
}

TEST(ParseDuration, FoldsTheParts) {
  // Each part folds in as total * 60 + part: 3:45 gives 3 * 60 + 45 = 225, and the empty part of
  // :5 counts as 0. One bad character or a minus sign makes the whole length 0, with no partial
  // value.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"3:45", 225}, {"1:02:03", 3723}, {"45", 45}, {":5", 5}, {"3:4x", 0}, {"", 0}, {"-1:00", 0}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parseDuration(in), want) << in;
}

// Random cuts and bytes of a real-shaped answer never crash the readers.
TEST(ParseBlocks, SurvivesAFuzzRun) {
  const std::string seed =
      block("aaaaaaaaaaa", simple("T\\u00e9\\"), R"(,"lengthText":{"simpleText":"1:2"},"text":"\u")") +
      block("bbbbbbbbbbb", R"({"runs":[{"text":"ab\\"}]})");
  // The fixed seed repeats the same edits on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    std::string s = seed;
    for (int k = 0; k < 6; k++) {
      // The place may equal the size, which insert and substr accept as the end; one further would
      // throw out_of_range.
      const size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        // The two cuts are independent, so this can lose a stretch or repeat one: abcdef cut at 4
        // and resumed at 2 becomes abcdcdef.
        default: s = s.substr(0, at) + s.substr(rng() % (s.size() + 1)); break;
      }
    }
    auto hits = parseBlocks(s, 24, "\"videoRenderer\"");
    // However damaged the text, a hit must carry an id of full length.
    for (const Hit& h : hits) EXPECT_EQ(h.VideoId.size(), 11u);
    (void)unescape(s);
  }
}

// One letter makes one hit: "ab" gives the ids aaaaaaaaaaa and bbbbbbbbbbb, and "" gives an empty
// object. The comma after the last block stays, so a body with hits has to be read by cutting
// blocks, not by a strict JSON parser.
FakeAnswer results(const std::string& ids) {
  std::string body = "{";
  for (char c : ids) body += block(std::string(11, c), simple(std::string("Song ") + c)) + ",";
  return {200, "OK", {}, body + "}"};
}

TEST(SearchYouTube, AsksAgainUnfilteredThenTheResultsPage) {
  // Atomic, so that the handler can read it on another thread while the test changes it.
  std::atomic<bool> unfilteredHits{true};
  FakeSites fake([&](const FakeRequest& r) {
    if (r.target.rfind("/results", 0) == 0) return results("z");
    if (r.body.find("params") != std::string::npos) return results("");  // nothing filtered
    return results(unfilteredHits ? "ab" : "");
  });
  auto found = SearchYouTube("some song", 24, kLongFilter);
  ASSERT_EQ(found.hits.size(), 2u);
  EXPECT_EQ(found.error, "");
  auto seen = fake.site.seen();
  // Two requests and no third: the filtered search came back empty, the unfiltered one had hits,
  // and the results page was not needed.
  ASSERT_EQ(seen.size(), 2u);
  const FakeRequest& first = seen[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/youtubei/v1/search?prettyPrint=false");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("User-Agent"), kUserAgent);
  EXPECT_EQ(first.header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(first.header("Origin"), fake.site.origin());
  EXPECT_EQ(first.header("Referer"), fake.site.origin() + "/");
  EXPECT_EQ(first.header("X-YouTube-Client-Name"), "1");
  EXPECT_EQ(first.header("X-YouTube-Client-Version"), "2.20260901.00.00");
  EXPECT_EQ(first.body,
            R"({"context":{"client":{"clientName":"WEB","clientVersion":"2.20260901.00.00","hl":"en"}},)"
            R"("params":"EgIYAg==","query":"some song"})");
  EXPECT_EQ(seen[1].body.find("params"), std::string::npos);

  // Nothing from either JSON search: the results page, with the filter.
  unfilteredHits = false;
  auto page = SearchYouTube("a b&c", 24, kLongFilter);
  ASSERT_EQ(page.hits.size(), 1u);
  EXPECT_EQ(page.hits[0].VideoId, "zzzzzzzzzzz");
  // The page request carries the filter again. The space is sent as +, while & and = are
  // percent-encoded so that they cannot split the query string.
  EXPECT_EQ(fake.site.seen().back().target, "/results?search_query=a+b%26c&sp=EgIYAg%3D%3D");
}

TEST(SearchYouTube, AnotherStatusIsSearchedThenReportedAsAnError) {
  std::atomic<bool> withHits{true};
  FakeSites fake([&](const FakeRequest&) {
    FakeAnswer a = withHits ? results("q") : results("");
    a.status = 503;
    a.reason = "Service Unavailable";
    return a;
  });
  auto found = SearchYouTube("x", 24, "");
  // Hits found in a 503 body count as a success, so the status is not reported; it becomes the
  // error once nothing was found.
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.error, "");
  withHits = false;
  found = SearchYouTube("x", 24, "");
  EXPECT_TRUE(found.hits.empty());
  EXPECT_EQ(found.error, "youtube answered 503 Service Unavailable");
  // The first search took one request and the second took two. With an empty filter there is no
  // unfiltered retry, as it would repeat the same question.
  EXPECT_EQ(fake.site.count(), 3u);  // one JSON search and the results page
}

TEST(SearchYouTube, TheSitesReasonPhraseIsGuardedAndCapped) {
  std::string reason;
  while (reason.size() < 6000) reason += "Busy\x01\x02\t";
  FakeSites fake([&](const FakeRequest&) {
    FakeAnswer a = results("");
    a.status = 503;
    a.reason = reason;
    return a;
  });
  const std::string error = SearchYouTube("x", 24, "").error;
  ASSERT_EQ(error.rfind("youtube answered 503 Busy", 0), 0u) << error.substr(0, 60);
  // The 120 covers the status and the reason together, so about 6000 characters of reason shrink
  // to a message of at most 17 + 120 = 137.
  EXPECT_LE(error.size(), std::string("youtube answered ").size() + 120);
  // The test for c >= 0 matters where char is signed: bytes of UTF-8 text are negative there and
  // would be counted as control characters.
  EXPECT_EQ(std::count_if(error.begin(), error.end(), [](char c) { return c >= 0 && c < 0x20; }),
            0);
}

// The page's search: an empty q asks nothing; a failure names the route in the log, with a
// proxy's user and password left out.
TEST(Search, AnswersThePageAndLogsWhyItFailed) {
  FakeSites fake([](const FakeRequest&) { return results("k"); });
  testing::Peer pc("pc-1111111111111111", "Desk");
  pc.app->HandleMessage(R"({"m":"search","q":"  "})");
  pc.app->HandleMessage(R"({"m":"search","q":"song","for":"film","long":true})");
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("searchResults") == 2; }));
  // The answers are told apart by their "for", not by their order. The blank search named none and
  // comes back as "play", with an empty list rather than null.
  for (const wire::Object& m : pc.page->named("searchResults")) {
    const wire::List* hits = wire::OptArray(&m, "hits");
    ASSERT_NE(hits, nullptr);
    if (wire::OptString(&m, "for", "") == "play") {
      EXPECT_TRUE(hits->empty());
    } else {
      ASSERT_EQ(hits->size(), 1u);
      EXPECT_EQ(wire::OptString(&m, "q", ""), "song");
    }
  }
  EXPECT_EQ(fake.site.count(), 1u);

  // The proxy points at a local port where no proxy is expected, so the search fails to connect.
  DesktopProxy.Exchange(std::make_shared<winProxy>([] {
    return playable::DesktopProxySettings{true, "user:secret@127.0.0.1:1", {}};
  }));
  pc.app->HandleMessage(R"({"m":"search","q":"down","for":"x"})");
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("searchResults") == 3; }));
  const wire::Object failed = pc.page->named("searchResults").back();
  // A failure gives null hits and an error. Null hits without an error mean that nothing was
  // found, and an empty list means that nothing was asked.
  EXPECT_TRUE(wire::IsNull(&failed, "hits"));
  EXPECT_NE(wire::OptString(&failed, "error", ""), "");
  std::string warn;
  for (const std::string& l : pc.notes("WARN"))
    if (l.find("search could not reach YouTube") != std::string::npos) warn = l;
  EXPECT_EQ(warn.rfind("search could not reach YouTube (desktop proxy http://127.0.0.1:1): ", 0), 0u)
      << warn;
  for (const std::string& l : pc.rec->Tail(1000)) {
    EXPECT_EQ(l.find("user"), std::string::npos) << l;
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
  EXPECT_EQ(wire::OptString(&failed, "error", "").find("secret"), std::string::npos);
}

// The page knows its answer by the words it sent; the site is asked them tidied.
TEST(Search, TheAnswerNamesTheWordsAsThePageSentThem) {
  // Declared before the fake site, so the mutex and the list outlive the handler that uses them.
  std::mutex mu;
  std::vector<std::string> bodies;
  FakeSites fake([&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    return results("k");
  });
  testing::Peer pc("pc-1111111111111111", "Desk");
  pc.app->HandleMessage(R"({"m":"search","q":" two\twords\u0007 ","for":"add"})");
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("searchResults") == 1; }));
  const wire::Object answer = pc.page->named("searchResults")[0];
  // The echo keeps the tab, the control character and the outer spaces, since the page matches on
  // its own words; the site gets "two words".
  EXPECT_EQ(wire::OptString(&answer, "q", ""), " two\twords\x07 ");
  EXPECT_EQ(wire::OptString(&answer, "for", ""), "add");
  // The last local declared, so the lock is released before the peer and the fake site are torn
  // down.
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("query":"two words")"), std::string::npos) << bodies[0];
}

TEST(Search, SaysWhenNothingWasFound) {
  FakeSites fake([](const FakeRequest&) { return results(""); });
  testing::Peer pc("pc-1111111111111111", "Desk");
  pc.app->HandleMessage(R"({"m":"search","q":"zzz"})");
  ASSERT_TRUE(testing::eventually([&] { return pc.page->count("searchResults") == 1; }));
  EXPECT_TRUE(wire::IsNull(&pc.page->named("searchResults")[0], "hits"));
  EXPECT_FALSE(wire::Has(&pc.page->named("searchResults")[0], "error"));
  auto ui = pc.notes("UI");
  EXPECT_NE(std::find(ui.begin(), ui.end(), "search found nothing for \u201czzz\u201d"), ui.end());
}

}  // namespace search_test
}  // namespace palimbrosa::app
