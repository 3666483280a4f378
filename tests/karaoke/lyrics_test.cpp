// Synced lyrics: LRC reading, the JSON form both ways and the title's query, each against the
// cases worked out by hand, and a bounded random run over the readers of outside text.
#include "karaoke/lyrics.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../mutate.h"
#include "jrt/text.h"
#include "wire/codec.h"

namespace palimbrosa::karaoke {
namespace lyrics_test {

struct ParseCase {
  const char* lrc;
  Lines want;
};

TEST(LyricsParse, TagsTimesAndTexts) {
  const ParseCase cases[] = {
      {"[00:12.34][01:02.5]Hello", {{12340, "Hello"}, {62500, "Hello"}}},
      {"[00:01.5]a", {{1500, "a"}}},
      {"[00:01.05]a", {{1050, "a"}}},
      {"[00:01.005]a", {{1005, "a"}}},
      {"[00:75]a", {{75000, "a"}}},
      {"[999:01:2]a", {{999 * 60000 + 1000 + 200, "a"}}},
      // a blank breaks the run of tags: the rest is text
      {"[00:01.00] [00:02.00]Hi", {{1000, "[00:02.00]Hi"}}},
      {"Hi [00:01.00]", {}},
      {"[ar:Someone]", {}},
      {"[00:1234]a\n[0000:01]b", {}},
      {"[00:05]", {{5000, ""}}},
      {"", {}},
      // carriage returns alone end no line: only the tags at the very start count
      {"[00:01]a\r[00:02]b\r", {{1000, "a[00:02]b"}}},
      {"[00:02]x\r\n[00:01]y\r\n\r\n", {{1000, "y"}, {2000, "x"}}},
      // equal times keep their reading order
      {"[00:02]b\n[00:01]a\n[00:02]c", {{1000, "a"}, {2000, "b"}, {2000, "c"}}},
      {"[00:01] \tspaced\x01 out\t ", {{1000, "spaced out"}}},
      // the published chorus sample, with its metadata: no offset is applied
      {"[ar:Artist]\n[ti:Title]\n[offset:+500]\n[00:21.10][00:45.10]Repeating lyrics (e.g. chorus)",
       {{21100, "Repeating lyrics (e.g. chorus)"}, {45100, "Repeating lyrics (e.g. chorus)"}}},
  };
  for (const ParseCase& c : cases)
    EXPECT_EQ(Parse(c.lrc), c.want) << c.lrc;
}

TEST(LyricsParse, LimitsOfLinesAndTexts) {
  std::string lrc;
  for (int i = 0; i < 399; i++)
    lrc += "[00:01]x\n";
  lrc += "[00:03][00:02]last\n[00:04]beyond\n";
  Lines got = Parse(lrc);
  ASSERT_EQ(got.size(), kMaxLines);
  EXPECT_EQ(got.back(), (Line{3000, "last"}));

  // 200 two-unit characters and a few more: cut at 160 units, never inside a pair
  std::string words;
  for (int i = 0; i < 90; i++)
    words += "\U0001D400";
  got = Parse("[00:01]" + words);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(jrt::Len(got[0].Text), kLineUnits);
}

TEST(LyricsJSON, CostCutAndForm) {
  Lines many(kMaxLines, Line{7, std::string(100, 'a')});
  // 322 x 124 = 39,928; a 323rd line would bring the cost to 40,052
  EXPECT_EQ(ToJSON(many).size(), 322u);
  Lines few = {{0, "a\"b"}, {1500, ""}};
  EXPECT_EQ(wire::Encode(wire::Object{{"lines", ToJSON(few)}}),
            R"({"lines":[{"t":0,"x":"a\"b"},{"t":1500,"x":""}]})");
  Lines lots(500, Line{1, "x"});
  EXPECT_EQ(ToJSON(lots).size(), kMaxLines);
}

TEST(LyricsJSON, ReadsReceivedLines) {
  auto list = wire::DecodeArray(
      R"([{"t":-1,"x":"neg"},{"t":86400001,"x":"late"},5,"t",null,{"x":"no time"},{"t":"soon"},
          {"t":5},{"t":"7","x":"b"},{"t":86400000,"x":" last "},{"t":2.9,"x":12},
          {"t":3,"x":"\ttab\nline\u0001"}])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(FromJSON(*list),
            (Lines{{2, "12"}, {3, "tab line"}, {5, ""}, {7, "b"}, {86400000, "last"}}));

  wire::List full;
  for (int i = 500; i > 0; i--)
    full.emplace_back(wire::Object{{"t", i}, {"x", "w"}});
  Lines got = FromJSON(full);
  ASSERT_EQ(got.size(), kMaxLines);
  EXPECT_EQ(got.front().Ms, 101);  // the first 400 read, then sorted
  EXPECT_EQ(FromJSON(ToJSON(got)), got);
}

TEST(LyricsUsable, MoreThanThreeLinesEndingAfterTheFirstSecond) {
  EXPECT_FALSE(Usable({{0, "a"}, {2000, "b"}, {3000, "c"}}));
  EXPECT_FALSE(Usable({{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}}));
  EXPECT_FALSE(Usable({{0, "a"}, {0, "b"}, {0, "c"}, {1000, "d"}}));
  EXPECT_TRUE(Usable({{0, "a"}, {0, "b"}, {0, "c"}, {1001, "d"}}));
}

struct QueryCase {
  const char* title;
  const char* artist;
  const char* track;
};

TEST(LyricsQuery, FromTitle) {
  const QueryCase cases[] = {
      {"Artist - Song (Official Video)", "Artist", "Song"},
      {"Song | Artist | Label", "Song", "Artist"},
      // the featuring tail takes everything after it
      {"Artist ft. Guest - Song", "", "Artist"},
      {"Artist feat. Guest", "", "Artist"},
      {"Artist FEAT Guest - Song", "", "Artist"},
      {"Artist feat.Guest", "", "Artist feat.Guest"},  // no white space after the stop
      {"Loft. Party - Song", "Loft. Party", "Song"},   // "ft" inside a word
      {"Artist : Song", "Artist", "Song"},
      {"Artist: Song", "", "Artist: Song"},
      {"Artist \u2013 Song \u2014 Mix", "Artist", "Song \u2014 Mix"},
      {"[HD]", "", ""},
      {"Song |", "", "Song |"},
      {"\"Artist\" - 'Song'", "Artist", "Song"},
      {"- Song -", "", "Song"},
      {"Officielle Music Video Lyrics 4K Clip - Song", "", "Song"},
      {"Artist - Song {Live} [2020] (Remix", "Artist", "Song (Remix"},
      {"Artist - \u00c9t\u00e9 HD", "Artist", "\u00c9t\u00e9"},
      {"Artist - Song\r\n", "Artist", "Song"},
  };
  for (const QueryCase& c : cases) {
    Query q = QueryFromTitle(c.title);
    EXPECT_EQ(q.Artist, c.artist) << c.title;
    EXPECT_EQ(q.Track, c.track) << c.title;
  }
  EXPECT_EQ((Query{"Artist", "Song"}).FreeText(), "Artist Song");
  EXPECT_EQ((Query{"", "Song"}).FreeText(), "Song");
  EXPECT_EQ(jrt::Len(QueryFromTitle(std::string(300, 'x')).Track), 80);
}

// Outside text bent at random: the readers keep their limits and never fault.
TEST(LyricsFuzz, ReadersKeepTheirLimits) {
  std::mt19937 rng(8110);
  static constexpr const char* kPieces[] = {
      "[00:01.5]", "[",     "]",   ":",  "\r",       "\n", "\r\n",     "{\"t\":",
      "\"x\":",    ",",     "}",   "[{", "99999999", "-1", "\xce\xa3", "\xf0\x9d\x90\x80",
      "\xff",      " ft. ", " - ", "|",  "(",        ")",  "\u2028",   "\t"};
  std::string lrc;
  for (int i = 0; i < 410; i++)
    lrc += "[0" + std::to_string(i % 10) + ":1" + std::to_string(i % 7) + ".5]words " +
           std::to_string(i) + "\n";
  const std::string json = wire::EncodeValue(ToJSON(Parse(lrc))).value_or("[]");
  const std::string titles[] = {"Artist ft. Guest - Song (Official Video) | Label",
                                "Song [HD] \u2013 Someone: \"x\""};
  auto checkLines = [](const Lines& lines) {
    ASSERT_LE(lines.size(), kMaxLines);
    for (size_t i = 0; i < lines.size(); i++) {
      ASSERT_LE(jrt::Len(lines[i].Text), kLineUnits);
      if (i > 0) {
        ASSERT_LE(lines[i - 1].Ms, lines[i].Ms);
      }
    }
  };
  int decoded = 0;
  for (int i = 0; i < 600 && !::testing::Test::HasFailure(); i++) {
    checkLines(Parse(palimbrosa::testing::Mutate(lrc, rng, kPieces)));
    if (auto l = wire::DecodeArray(palimbrosa::testing::Mutate(json, rng, kPieces)); l.ok()) {
      decoded++;
      checkLines(FromJSON(*l));
    }
    Query q = QueryFromTitle(palimbrosa::testing::Mutate(titles[i % 2], rng, kPieces));
    ASSERT_LE(jrt::Len(q.Artist), 80);
    ASSERT_LE(jrt::Len(q.Track), 80);
  }
  EXPECT_GT(decoded, 100) << "the run should reach the line reader, not only the decoder";
}

}  // namespace lyrics_test
}  // namespace palimbrosa::karaoke
