/*
 * Checks the ids that songs travel under and the parsers that find links in free text. SoundCloud
 * links and films are carried as the percent-encoded link behind the prefix "sc:" or "u:", and
 * films are also looked up in a fixed table by id or by link. The parsers search inside longer
 * text and return a bare id or a rebuilt link, or nullopt when nothing fits. The short-link checks
 * accept a text only as a whole.
 */
#include "wire/songid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/guard.h"

namespace palimbrosa::wire {
namespace songid_test {

TEST(ScCode, EncodesBytesAndDecodesBack) {
  EXPECT_EQ(ScEncode("https://a.b/c d\u00E9"), "sc:https%3A%2F%2Fa.b%2Fc%20d%C3%A9");
  // The first link already holds "%41". Its percent sign has to be escaped as well, or decoding
  // would turn the three characters into "A".
  const char* links[] = {
      "https://soundcloud.com/artist/track?in=x&y=%41#frag",
      "-._~ and :/?#[]@!$&'()*+,;=",
      "\u00E9\u4E2D\U0001F600",
      "",
  };
  for (std::string_view link : links) {
    std::string code = ScEncode(link);
    // The search starts at 3 to step over the colon of the "sc:" prefix.
    EXPECT_EQ(code.find_first_of(":/", 3), std::string::npos) << code;
    EXPECT_EQ(ScDecode(code), std::string(link)) << code;
  }
}

TEST(ScCode, DecodesLikeThePhones) {
  // A broken or unfinished escape stays as plain text instead of failing the decode. Only an id
  // without the prefix gives nullopt.
  const struct {
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"sc:%zz", "%zz"},       {"sc:ab%4", "ab%4"},
      {"sc:%c3%a9", "\u00E9"},  // lower-case digits are digits too
      {"sc:%FF", "\uFFFD"},     // a byte that is no UTF-8 decodes as a replacement
      {"sc:\u0141", "A"},       // an unescaped unit gives its low byte (U+0141 -> 0x41)
      {"u:abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScDecode(c.id), c.want) << c.id;
}

TEST(SongId, IdKinds) {
  EXPECT_TRUE(IsScId("sc:x"));
  EXPECT_FALSE(IsScId("u:x"));
  EXPECT_TRUE(IsFilmId("u:x"));
  EXPECT_FALSE(IsFilmId("sc:x"));
  EXPECT_TRUE(NonYtId("sc:x"));
  EXPECT_TRUE(NonYtId("u:x"));
  EXPECT_FALSE(NonYtId("a-b_c123XYZ"));
}

TEST(Films, TableAndIds) {
  // Stops here on a wrong count, because the rows up to 22 are read below.
  ASSERT_EQ(FilmCount(), 23);
  EXPECT_EQ(FilmAt(0).title, "Tears of Steel");
  EXPECT_EQ(FilmAt(0).link,
            "https://video.blender.org/object-storage/web_videos/"
            "8533ea43-4271-4a57-9694-e9d0b35e1aa1-720.mp4");
  EXPECT_EQ(FilmAt(6).link, "https://archive.org/download/doa_1949/doa_1949.mp4");
  EXPECT_EQ(FilmAt(22).title, "Gulliver's Travels");
  EXPECT_EQ(FilmAt(22).year, 1939);
  // The id is what travels: it must match the phones' byte for byte.
  EXPECT_EQ(FilmAt(1).id,
            "u:https%3A%2F%2Farchive.org%2Fdownload%2Fhis_girl_friday%2Fhis_girl_friday.mp4");

  int since66101 = 0;
  for (int i = 0; i < FilmCount(); ++i) {
    const Film& f = FilmAt(i);
    EXPECT_EQ(f.row, i);
    EXPECT_EQ(f.id, FilmEncode(f.link));
    // Finding the same row again also proves that no two films share an id.
    std::optional<Film> found = FilmFor(f.id);
    ASSERT_TRUE(found) << f.id;
    EXPECT_EQ(found->row, i);
    EXPECT_TRUE(OkVideoId(f.id)) << f.id;
    since66101 += f.since == 66101;
  }
  EXPECT_EQ(since66101, 5);

  // The animated films are rows 9 to 22. Rows just outside the table, -1 and 23, must answer false
  // and not be looked up.
  EXPECT_FALSE(FilmIsAnim(-1));
  EXPECT_FALSE(FilmIsAnim(8));
  EXPECT_TRUE(FilmIsAnim(9));
  EXPECT_TRUE(FilmIsAnim(22));
  EXPECT_FALSE(FilmIsAnim(23));
}

TEST(Films, IdAndLinkLookups) {
  const std::string link = FilmAt(0).link;
  EXPECT_FALSE(OkFilmId("u:" + std::string(500, 'a')));
  EXPECT_FALSE(OkFilmId("u:"));
  // The right body behind the wrong prefix is still no film id.
  EXPECT_FALSE(OkFilmId("sc:" + FilmAt(0).id.substr(2)));
  EXPECT_FALSE(FilmFor(FilmAt(0).id + "x"));

  std::optional<Film> f = FilmForURL(link + " ");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "Tears of Steel");
  EXPECT_EQ(f->id, FilmAt(0).id);
  EXPECT_EQ(f->year, 2012);
  EXPECT_EQ(f->since, 66100);
  // Trimming covers the no-break space and the ideographic space too, not just ASCII blanks.
  EXPECT_TRUE(FilmForURL("\u00A0\t" + link + "\u3000\n"));

  std::string otherCase = link;
  otherCase[8] = 'V';
  EXPECT_FALSE(FilmForURL(otherCase));
  EXPECT_FALSE(FilmForURL(link + "x"));
  EXPECT_FALSE(FilmForURL(""));
}

using Want = std::optional<std::string>;
struct ParseCase {
  std::string in;
  Want want;
};

TEST(ParseYouTubeId, FindsTheIdInLinksAndBareIds) {
  const std::string id = "a-b_c123XYZ";
  // An id has exactly 11 characters, so a bare text of 12 is refused and not cut. In
  // "dev=1&v=BBBBBBBBBBB" the first "v=" is followed by "1&v=", which is no id, so the search
  // moves on to the next. A "v=" after "#" does not count, and a text that starts with "sc:" is
  // refused even with a short link inside.
  const ParseCase cases[] = {
      {"https://www.youtube.com/watch?feature=share&v=" + id + "&t=10", id},
      {"https://www.youtube-nocookie.com/embed/" + id + "?autoplay=1", id},
      {"https://youtube.com/shorts/" + id, id},
      {"https://m.youtube.com/live/" + id, id},
      {"see youtube.com/v/" + id + " now", id},
      {"https://youtu.be/" + id + "?si=x", id},
      {"  " + id + "\n", id},
      // The shortest run to "v=" that has an id after it.
      {"https://youtube.com/watch?v=AAAAAAAAAAA&v=BBBBBBBBBBB", "AAAAAAAAAAA"},
      {"https://youtube.com/watch?dev=1&v=BBBBBBBBBBB", "BBBBBBBBBBB"},
      // Page links are looked for before short links.
      {"https://youtu.be/AAAAAAAAAAA https://youtube.com/watch?v=BBBBBBBBBBB", "BBBBBBBBBBB"},
      {"https://youtube.com/watch?x=1#v=" + id, std::nullopt},
      {"https://youtube.com/watch?v=short", std::nullopt},
      {id + "0", std::nullopt},
      {"sc:youtu.be/" + id, std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseYouTubeId(c.in), c.want) << c.in;
}

TEST(ParseSoundCloudUrl, RebuildsTrackLinks) {
  // The result is rebuilt on the plain https host, without query or closing slash. A playlist
  // under "sets" is passed over and the search goes on to the next link, unlike a site page such
  // as "discover". A path with the artist alone names no track.
  const ParseCase cases[] = {
      {"https://m.soundcloud.com/artist-1/track_2?in=x&utm=1",
       "https://soundcloud.com/artist-1/track_2"},
      {"http://www.soundcloud.com/a/b/", "https://soundcloud.com/a/b"},
      {"mix https://soundcloud.com/a/sets/mix then https://soundcloud.com/a/song",
       "https://soundcloud.com/a/song"},
      {"https://soundcloud.com/a/sets/mix", std::nullopt},
      {"https://soundcloud.com/discover/new", std::nullopt},
      // A site page refuses at once, even with a short link after it.
      {"https://soundcloud.com/discover/new https://on.soundcloud.com/Ab12", std::nullopt},
      {"https://on.soundcloud.com/Ab12Cd?x=1", "https://on.soundcloud.com/Ab12Cd"},
      {"https://soundcloud.com/artist", std::nullopt},
      {"HTTPS://SOUNDCLOUD.COM/a/b", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSoundCloudUrl(c.in), c.want) << c.in;
}

TEST(ParseSpotifyUrl, TakesTrackAlbumPlaylistAndShortLinks) {
  // The language part "intl-de" is kept and the query dropped. A full link wins over a short one
  // even when the short one comes first.
  const ParseCase cases[] = {
      {"https://open.spotify.com/intl-de/track/4uLU6hMCjMI75M1A2tKUQC?si=1",
       "https://open.spotify.com/intl-de/track/4uLU6hMCjMI75M1A2tKUQC"},
      {"https://open.spotify.com/playlist/37i9dQZF1DX",
       "https://open.spotify.com/playlist/37i9dQZF1DX"},
      {"https://open.spotify.com/artist/0OdUWJ0sBjDrqHygGUXeCF", std::nullopt},
      {"https://spotify.link/x1 https://open.spotify.com/album/Y2",
       "https://open.spotify.com/album/Y2"},
      {"https://spotify.link/AbC123", "https://spotify.link/AbC123"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSpotifyUrl(c.in), c.want) << c.in;
}

// A trailing space, a further path part or words in front are enough to refuse, although
// ParseSoundCloudUrl does accept a short link with a query after it.
TEST(ShortLinks, MatchTheWholeText) {
  EXPECT_TRUE(IsSoundCloudShortLink("https://on.soundcloud.com/Ab12"));
  EXPECT_TRUE(IsSoundCloudShortLink("http://on.soundcloud.com/Ab12"));
  EXPECT_FALSE(IsSoundCloudShortLink("https://on.soundcloud.com/Ab12 "));
  EXPECT_FALSE(IsSoundCloudShortLink("https://on.soundcloud.com/Ab12/x"));
  EXPECT_FALSE(IsSoundCloudShortLink("https://soundcloud.com/Ab12"));
  EXPECT_TRUE(IsSpotifyShortLink("https://spotify.link/AbC123"));
  EXPECT_FALSE(IsSpotifyShortLink("see https://spotify.link/AbC123"));
}

}  // namespace songid_test
}  // namespace palimbrosa::wire
