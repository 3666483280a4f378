// The lyrics service's client against a loopback HTTPS fake: the requests it makes and the
// headers it sends, the choice among records and search results, the limits of one request,
// and the proxy; and a member's "lyrics" line from its host.
#include "app/karaoke/lyrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "karaoke/lyrics.h"
#include "sites_fake.h"
#include "volume_fixture.h"
#include "wire/codec.h"

namespace palimbrosa::app {
namespace lyrics_test {

using testing::Env;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeSites;

// n lines of LRC, stepMs apart from startMs.
std::string lrc(int n, int64_t startMs = 0, int64_t stepMs = 1000) {
  std::string out;
  for (int i = 0; i < n; i++) {
    const int64_t ms = startMs + i * stepMs;
    char tag[32];
    std::snprintf(tag, sizeof tag, "[%02lld:%02lld.%02lld]", static_cast<long long>(ms / 60000),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000 / 10));
    out += std::string(tag) + "line " + std::to_string(i) + "\n";
  }
  return out;
}

// A record of the service; duration 0 leaves the key out.
wire::Object record(const std::string& track, int duration, const std::string& synced,
                    bool instrumental = false) {
  wire::Object o{{"trackName", track},
                 {"artistName", "Artist"},
                 {"instrumental", instrumental},
                 {"plainLyrics", "words"}};
  if (duration > 0) o["duration"] = duration;
  o["syncedLyrics"] = synced.empty() ? wire::Value() : wire::Value(synced);
  return o;
}

std::string json(const wire::Object& o) {
  return wire::Encode(o);
}
std::string json(const wire::List& l) {
  return wire::EncodeValue(l).value_or("[]");
}

FakeAnswer ok(std::string body) {
  return {200, "OK", {{"Content-Type", "application/json"}}, body};
}
FakeAnswer notFound() {
  return {404, "Not Found", {}, R"({"message":"not found"})"};
}

TEST(LyricsRecord, AcceptsUsableLinesOrInstrumental) {
  struct Case {
    wire::Value record;
    bool accepted;
  };
  const Case cases[] = {
      {record("S", 200, lrc(4)), true},
      {record("S", 200, lrc(3)), false},        // three lines are too few
      {record("S", 200, lrc(4, 0, 0)), false},  // four lines all at 0 ms
      {record("S", 200, "", true), true},       // instrumental, no lines
      {wire::Object{{"instrumental", "TRUE"}}, true},
      {wire::Object{{"instrumental", 1}}, false},
      {wire::Object{{"syncedLyrics", 5}, {"instrumental", false}}, false},
      {wire::Value("a text"), false},
      {wire::Value(wire::List{}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lyricsFromRecord(c.record).has_value(), c.accepted)
        << wire::EncodeValue(c.record).value_or("?");

  wire::Object full = record(std::string(100, 'T'), 0, lrc(5));
  full["duration"] = "203.4";
  full["artistName"] = " \tName\n";
  std::optional<LyricsFound> f = lyricsFromRecord(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TrackName, std::string(80, 'T'));
  EXPECT_EQ(f->ArtistName, "Name");
  EXPECT_EQ(f->DurationSec, 203);
  EXPECT_EQ(f->Lines.size(), 5u);
  EXPECT_FALSE(f->Instrumental);
}

TEST(LyricsPick, NearestLengthWithinEightSeconds) {
  struct Case {
    int64_t songSec;
    std::vector<int> durations;  // one record each with lines; -1: instrumental without lines
    std::string want;            // the chosen record's track name, "" for none
  };
  const Case cases[] = {
      {203, {200, 205}, "205"},  // distance 2 beats 3
      {203, {205, 201}, "205"},  // a tie keeps the earlier
      {203, {212}, ""},          // distance 9
      {203, {0, 210}, "210"},    // without a length: distance 8
      {203, {0, 211}, "0"},      // 8 against 8: the earlier stays
      {203, {0}, "0"},
      {203, {-1, 195}, "195"},
      {0, {-1, 300, 203}, "300"},  // length unknown: the first with lines
      {-5, {-1, -1}, ""},
  };
  for (const Case& c : cases) {
    wire::List records;
    for (int d : c.durations) {
      if (d < 0)
        records.emplace_back(record("inst", 200, "", true));
      else
        records.emplace_back(record(std::to_string(d), d, lrc(4)));
    }
    std::optional<LyricsFound> got = lyricsPick(records, c.songSec);
    EXPECT_EQ(got ? got->TrackName : "", c.want) << c.songSec << " s, first " << c.durations[0];
  }
  // Only the first 30 results are looked at.
  wire::List many(30, wire::Value(record("far", 100, lrc(4))));
  many.emplace_back(record("near", 203, lrc(4)));
  EXPECT_FALSE(lyricsPick(many, 203));
}

// The get is asked first, with the artist, track and length; its headers name the program.
TEST(FetchLyrics, AsksTheGetWithTheArtistTrackAndLength) {
  FakeSites fake([](const FakeRequest& r) {
    if (r.target.starts_with("/api/get")) return ok(json(record("Song", 203, lrc(6))));
    return notFound();
  });
  std::optional<LyricsFound> got = FetchLyrics("Artist - Song (Official Video)", 203);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Lines.size(), 6u);
  EXPECT_EQ(got->TrackName, "Song");
  EXPECT_EQ(got->DurationSec, 203);
  const std::vector<FakeRequest> seen = fake.site.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/get?artist_name=Artist&track_name=Song&duration=203");
  EXPECT_EQ(seen[0].header("User-Agent"), "Palimbrosa/6.46.2 (https://palimbrosa.app/)");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");

  // Without a length the key is left out; texts are escaped.
  (void)FetchLyrics("Sigur R\u00f3s - Hopp & Skip", 0);
  EXPECT_EQ(fake.site.seen()[1].target,
            "/api/get?artist_name=Sigur+R%C3%B3s&track_name=Hopp+%26+Skip");
}

// Whatever the get gives that is not lines goes on to the search.
TEST(FetchLyrics, FallsBackToTheSearch) {
  struct Case {
    const char* name;
    FakeAnswer get;
  };
  const Case cases[] = {
      {"an empty answer", ok("")},
      {"an empty object", ok("{}")},
      {"an instrumental record without lines", ok(json(record("Song", 203, "", true)))},
      {"a record of three lines", ok(json(record("Song", 203, lrc(3))))},
      {"a list", ok("[]")},
      {"404", notFound()},
      {"500 with lines", {500, "Internal Server Error", {}, json(record("Song", 203, lrc(9)))}},
  };
  for (const Case& c : cases) {
    FakeSites fake([&](const FakeRequest& r) {
      if (r.target.starts_with("/api/get")) return c.get;
      if (r.target.starts_with("/api/search"))
        return ok(json(wire::List{record("200", 200, lrc(4)), record("205", 205, lrc(4))}));
      return notFound();
    });
    std::optional<LyricsFound> got = FetchLyrics("Artist - Song", 203);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->TrackName, "205") << c.name;
    const std::vector<FakeRequest> seen = fake.site.seen();
    ASSERT_EQ(seen.size(), 2u) << c.name;
    EXPECT_EQ(seen[1].target, "/api/search?q=Artist+Song") << c.name;
  }
}

TEST(FetchLyrics, TitlesWithoutArtistSearchAndWithoutTrackAskNothing) {
  FakeSites fake([](const FakeRequest& r) {
    if (r.target.starts_with("/api/search"))
      return ok(json(wire::List{record("212", 212, lrc(4))}));
    return notFound();
  });
  EXPECT_FALSE(FetchLyrics("[HD]", 203));
  EXPECT_EQ(fake.site.count(), 0u);
  EXPECT_FALSE(FetchLyrics("Lonely Song", 203));  // 212 s is 9 s away
  ASSERT_EQ(fake.site.count(), 1u);
  EXPECT_EQ(fake.site.seen()[0].target, "/api/search?q=Lonely+Song");
  std::optional<LyricsFound> any = FetchLyrics("Lonely Song", 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->TrackName, "212");
}

// A service that answers, whatever it says, was reached; one that never answers was not.
TEST(FetchLyrics, TellsAServiceThatNeverAnsweredFromOneThatFoundNothing) {
  FakeSites fake([](const FakeRequest&) { return notFound(); });
  bool unreached = true;
  EXPECT_FALSE(FetchLyrics("Artist - Song", 203, &unreached));
  EXPECT_FALSE(unreached);
  SiteAddresses closed = Sites.Load();
  closed.lyricsOrigin = "https://127.0.0.1:1";
  const SiteAddresses was = Sites.Exchange(closed);
  for (const char* title : {"Artist - Song", "Lonely Song"}) {
    unreached = false;
    EXPECT_FALSE(FetchLyrics(title, 203, &unreached));
    EXPECT_TRUE(unreached) << title;
  }
  Sites.Exchange(was);
}

TEST(FetchLyrics, FollowsARedirectAndRefusesAnOversizedBody) {
  FakeSites fake([](const FakeRequest& r) {
    if (r.target.starts_with("/api/get"))
      return FakeAnswer{301, "Moved Permanently", {{"Location", "/v2/get"}}, ""};
    if (r.target == "/v2/get") return ok(json(record("Moved", 203, lrc(4))));
    if (r.target.starts_with("/api/search")) {
      // At the limit, or one byte over it: whole JSON only when read to its end.
      const size_t size = r.target.ends_with("At+The+Limit") ? kLyricsMaxBody : kLyricsMaxBody + 1;
      std::string body = json(wire::List{record("Big", 203, lrc(4))});
      body.insert(1, size - body.size(), ' ');
      return ok(body);
    }
    return notFound();
  });
  std::optional<LyricsFound> got = FetchLyrics("Artist - Song", 203);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TrackName, "Moved");
  EXPECT_EQ(fake.site.seen().back().target, "/v2/get");
  EXPECT_FALSE(FetchLyrics("Song Alone", 203));
  EXPECT_EQ(fake.site.seen().back().target, "/api/search?q=Song+Alone");
  got = FetchLyrics("At The Limit", 203);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->TrackName, "Big");
}

TEST(FetchLyrics, AStalledServiceEndsWithinTheClientsLimit) {
  const playable::ClientConfig real = LyricsClient.Load()->config();
  EXPECT_EQ(real.wholeMs, 12000);
  EXPECT_TRUE(real.follow);
  EXPECT_TRUE(real.proxy);

  playable::ClientConfig quick = lyricsLimits();
  quick.wholeMs = 300;
  auto old = LyricsClient.Exchange(std::make_shared<const playable::Client>(quick));
  {
    FakeSites fake([](const FakeRequest&) { return ok("{}"); });
    // The fake hangs after reading each request.
    palimbrosa::testing::HttpsFake stalled([](const FakeRequest&) { return ok("{}"); },
                                           palimbrosa::testing::Stall::Headers);
    SiteAddresses s = Sites.Load();
    s.lyricsOrigin = stalled.origin();
    Sites.Store(s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FetchLyrics("Artist - Song", 203));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(stalled.count(), 2u);  // the get, then the search
  }
  LyricsClient.Exchange(old);
}

TEST(FetchLyrics, GoesThroughTheProxyTheEnvironmentNames) {
  palimbrosa::testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  FakeSites fake([](const FakeRequest&) { return ok(json(record("Song", 203, lrc(4)))); });
  auto old = LyricsClient.Exchange(std::make_shared<const playable::Client>(lyricsLimits()));
  {
    Env env("https_proxy", proxy.address());
    EXPECT_TRUE(FetchLyrics("Artist - Song", 203));
  }
  EXPECT_EQ(proxy.tunnelsTo(fake.site.port()), 1) << proxy.log();
  EXPECT_EQ(fake.site.count(), 1u);
  LyricsClient.Exchange(old);
}

// A member's "lyrics" line is kept while this PC is in the party; one its line task hands over
// only after this PC left belongs to no party here: it reaches neither the record the leaving
// reset nor the page.
TEST(MemberLyricsRace, ALineHandedOverAfterLeavingReachesNeitherTheRecordNorThePage) {
  volumetest::AppFixture f(50);
  f.app->Start();
  volumetest::ScriptedHost host;
  f.join(host.port());
  ASSERT_TRUE(host.welcome(volumetest::kMe));
  const auto shown = [&] {
    std::string key;
    f.app->karDoWait([&] { f.app->withKar([&](karRun& k) { key = k.lyricsKey; }); });
    return key;
  };
  const karaoke::Lines words{{1000, "first"}, {2000, "second"}};
  host.write({{"type", "lyrics"}, {"k", "y:dQw4w9WgXcQ"}, {"lines", karaoke::ToJSON(words)}});
  ASSERT_TRUE(testing::eventually([&] { return shown() == "y:dQw4w9WgXcQ"; }));

  f.app->leaveParty("the person left");
  ASSERT_EQ(shown(), "");
  const size_t told = f.page->count("lyrics");
  f.app->OnLyrics("y:9bZkp7q19f0", karaoke::ToJSON(words));
  ASSERT_TRUE(testing::drained(*f.app));
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(f.page->count("lyrics"), told);
}

}  // namespace lyrics_test
}  // namespace palimbrosa::app
