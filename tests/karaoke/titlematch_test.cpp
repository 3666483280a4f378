// Title matching: the karaoke version's score and query, and the judgement of other uploads of
// the same song, each against hand-worked cases.
#include "karaoke/titlematch.h"

#include <gtest/gtest.h>

namespace palimbrosa::karaoke {
namespace titlematch_test {

struct ScoreCase {
  const char* song;
  int64_t songSec;
  const char* title;
  const char* channel;
  int64_t sec;
  int want;
};

TEST(KaraokeScore, HandWorkedCases) {
  const ScoreCase cases[] = {
      // marker +3, "karaoke version" in the title +2, shunned channel -3, length +2, one word +1
      {"Hello", 300, "Hello (Karaoke Version)", "Sing King", 300, 5},
      // "live" hides in "delivery": -4 on top of the marker and the shared word
      {"Delivery", 0, "Delivery (Karaoke)", "", 0, 3 - 4 + 1},
      // no shared word: -5
      {"Blue Morning", 0, "Other Thing Karaoke", "", 0, 3 - 5},
      // a title of stop words only gives no words, so no penalty
      {"Official Video", 0, "Other Thing Karaoke", "", 0, 3},
      {"Hello", 0, "Hello Karaoke Female Key", "", 0, 3 + 1 - 2},
  };
  for (const ScoreCase& c : cases)
    EXPECT_EQ(Score(c.song, c.songSec, c.title, c.channel, c.sec), c.want) << c.title;
}

TEST(KaraokeScore, RankedKeepsAboveThreeBestFirstWithoutTheSongOrRepeats) {
  std::vector<Candidate> cands = {
      {"own00000000", "Hello Karaoke", "", 300},
      {"three000000", "Hello Karaoke", "", 0},                   // 3 + 1 = 4
      {"best0000000", "Hello (Karaoke Version)", "Zoom", 300},   // 3 + 2 + 2 + 1 = 8
      {"three000000", "Hello (Karaoke Version)", "Zoom", 300},   // repeat: not scored again
      {"exact300000", "Hello Instrumental Delivery", "", 0},     // 3 - 4 + 1: dropped
      {"", "Hello Karaoke", "", 300},
  };
  std::vector<Candidate> got = Ranked("own00000000", "Hello", 300, cands);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].VideoId, "best0000000");
  EXPECT_EQ(got[1].VideoId, "three000000");
}

TEST(KaraokeQuery, MarkersAndSearchText) {
  EXPECT_TRUE(LooksKaraoke("Song (Instrumental)"));
  EXPECT_TRUE(LooksKaraoke("Sing Along Songs"));
  EXPECT_FALSE(LooksKaraoke("Song (Live)"));
  EXPECT_EQ(SearchQuery("Song Title (Official Video) | Label"), "Song Title karaoke");
  EXPECT_EQ(SearchQuery("[Official Video]"), "karaoke");
  EXPECT_EQ(SearchQuery("Official Video"), "karaoke");
  // Only a pipe on the last line ends the title there.
  EXPECT_EQ(SearchQuery("A | B\nC"), "A | B C karaoke");
}

TEST(SongScore, HandWorkedCases) {
  const ScoreCase cases[] = {
      {"Hello", 0, "Hello", "", 300, kNotTheSong},  // one word, a length unknown
      {"Hello", 300, "Hello", "", 300, 4 + 3},
      // all words +4, length +3, lyrics +2
      {"Blue Morning", 200, "Blue Morning (Lyrics)", "Somebody", 200, 9},
      {"Blue Morning", 200, "Blue Morning (Karaoke)", "", 200, kNotTheSong},
      {"Blue Morning", 200, "Blue Morning Live", "", 200, 4 - 3 + 3},
      {"Blue Morning", 100, "Blue Morning", "", 130, 4 - 2},  // ratio 1.3
      {"Blue Morning", 100, "Blue Morning", "", 160, kNotTheSong},
      {"Blue Morning", 100, "Blue Morning", "", 115, 4 + 1},
      {"Blue Morning", 200, "Blue Morning official audio", "", 200, 4 + 3 + 1},
      // channel: a topic channel with one song word, one word alone, two words
      {"Blue Morning", 200, "Blue Morning", "Blue - Topic", 200, 4 + 3 + 1},
      {"Blue Morning", 200, "Blue Morning", "Blue Band", 200, 4 + 3},
      {"Blue Morning", 200, "Blue Morning", "BlueMorningBand", 200, 4 + 3 + 1},
      // three of four words is enough (2), two of four is not
      {"Red Blue Green Gold", 0, "Red Blue Green", "", 0, 2},
      {"Red Blue Green Gold", 0, "Red Blue", "", 0, kNotTheSong},
      // six foreign words cost 2
      {"Blue Morning", 0, "Blue Morning one two three four five six", "", 0, 4 - 2},
      {"Official Video", 0, "Anything", "", 0, kNotTheSong},  // no words at all
  };
  for (const ScoreCase& c : cases)
    EXPECT_EQ(SongScore(c.song, c.songSec, c.title, c.channel, c.sec), c.want)
        << c.title << " / " << c.channel;
}

TEST(SongScore, AccentsAndCaseDoNotMatter) {
  EXPECT_EQ(SongScore("Café Noir", 0, "CAFE NOIR", "", 0), 4);
}

TEST(SongQuery, CoreWords) {
  EXPECT_EQ(SongQuery("A | Some Song"), "A Some Song");
  EXPECT_EQ(SongQuery("X"), "");
  EXPECT_EQ(SongQuery("Blue Morning (Official Video) | Label"), "Blue Morning");
  EXPECT_EQ(SongQuery("Blue Morning Full Song HD"), "Blue Morning");
  EXPECT_EQ(SongQuery("|"), "");
}

TEST(SongRanked, SkipsExcludedOwnAndRepeatedIdsAndSortsStably) {
  std::vector<Candidate> c = {
      {"own00000000", "Blue Morning", "", 200},
      {"gone0000000", "Blue Morning (Lyrics)", "", 200},
      {"audio000000", "Blue Morning Audio", "", 200},   // 4 + 3 + 1 = 8
      {"plain000000", "Blue Morning", "", 200},         // 7
      {"lyric000000", "Blue Morning Lyrics", "", 200},  // 9
      {"plain000000", "Blue Morning Lyrics", "", 200},  // repeat
      {"sameb000000", "Blue Morning Audio", "", 200},   // ties keep order
  };
  std::vector<Candidate> got = SongRanked("own00000000", "Blue Morning", 200, c, {"gone0000000"});
  std::vector<std::string> ids;
  for (const Candidate& k : got) ids.push_back(k.VideoId);
  EXPECT_EQ(ids, (std::vector<std::string>{"lyric000000", "audio000000", "sameb000000",
                                           "plain000000"}));
}

TEST(SongRefSeconds, FirstPositiveLengthOfTheId) {
  std::vector<Candidate> c = {{"a", "", "", 100}, {"x", "", "", 0}, {"x", "", "", 240}};
  EXPECT_EQ(SongRefSeconds(c, "x"), 240);
  EXPECT_EQ(SongRefSeconds(c, "y"), 0);
  EXPECT_EQ(SongRefSeconds(c, ""), 0);
}

TEST(TitleTextParts, SplitWordsAndRemoval) {
  using detail::splitBy;
  EXPECT_EQ(splitBy("\\|", "a|b||", 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitBy("\\|", "|", 0).empty());
  EXPECT_EQ(splitBy("\\|", "", 0), (std::vector<std::string>{""}));
  EXPECT_EQ(splitBy("\\|", "a|b|c", 2), (std::vector<std::string>{"a", "b|c"}));
  EXPECT_EQ(detail::removeWords("Official Video", {"official", "video"}), "   ");
  EXPECT_EQ(detail::removeWords("officially", {"official"}), "officially");
  EXPECT_EQ(detail::removeWords("4K", {"4k"}), " ");
  EXPECT_TRUE(detail::has("a_live_b", "live"));
  EXPECT_FALSE(detail::has("alive", "live"));
  EXPECT_TRUE(detail::has("alive live", "live"));
  EXPECT_EQ(detail::words("Don't Stop 'Til — Ça va"),
            (detail::WordSet{"don't", "stop", "til", "ca", "va"}));
}

}  // namespace titlematch_test
}  // namespace palimbrosa::karaoke
