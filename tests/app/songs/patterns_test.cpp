/*
 * Holds each shared RE2 pattern to short samples of the text it reads, with near misses that must
 * give nothing. The badge length is tested alone for a plain yes or no. The others go through one
 * table, where find() turns a match into a string and a miss into nullopt, so a single comparison
 * covers both.
 */
#include "app/songs/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace palimbrosa::app {
namespace patterns_test {

// PartialMatch would accept a time anywhere in the text, so the refusal of " 3:45" and "3:45 "
// shows that the pattern itself is tied to both ends.
TEST(Patterns, BadgeLength) {
  const RE2& re = patterns().badgeLength;
  // The first number may have one to three digits here: "123:45" passes and "1234:00" below fails.
  // The last part needs two digits, so "3:4" fails as well.
  for (const char* yes : {"3:45", "1:02:03", "123:45", "0:00"}) {
    EXPECT_TRUE(RE2::PartialMatch(yes, re)) << yes;
  }
  for (const char* no : {"3:4", "1:2:3:4", "1:02:03:04", "1234:00", " 3:45", "3:45 ", "LIVE"}) {
    EXPECT_FALSE(RE2::PartialMatch(no, re)) << no;
  }
}

// What the first group catches in text (the whole match for a pattern without groups), or
// nullopt when the pattern does not match.
std::optional<std::string> find(const RE2& re, const std::string& text) {
  std::string got;
  // RE2 refuses a match that is asked to fill more arguments than the pattern has groups. A
  // pattern without groups therefore goes through Match, which can hand back the whole matched
  // text.
  if (re.NumberOfCapturingGroups() == 0) {
    // Both pieces are views into text, so the match is copied into a string before it is returned.
    re2::StringPiece in(text), whole;
    // The final 1 asks for one piece, the whole match, and UNANCHORED lets it begin anywhere in
    // the text.
    if (!re.Match(in, 0, in.size(), RE2::UNANCHORED, &whole, 1)) return std::nullopt;
    return std::string(whole);
  }
  // Later groups are not read, even if a pattern has them, so a row's expected value is about the
  // first group.
  if (!RE2::PartialMatch(text, re, &got)) return std::nullopt;
  return got;
}

TEST(Patterns, WhatEachOneReads) {
  const Patterns& p = patterns();
  struct Case {
    const char* name;
    // Rows refer to the shared pattern instead of holding one, because an RE2 object cannot be
    // copied.
    const RE2& re;
    std::string text;
    // A nullopt means that the pattern must not match, which is different from a match that
    // catches an empty string.
    std::optional<std::string> want;
  };
  // Puts 221 characters between the two keys. The length after them is well formed, so the
  // distance alone is what makes this row a miss.
  const std::string longGap(221, 'x');
  // The expected text is what the first group catches, not the whole match: "1.2M views" gives
  // "views", and "Official Music  Video" gives "  Video" with both blanks. Escapes stay as
  // written, so textRun returns its backslashes. Several misses guard real titles: "Viewsonic
  // Band" is no view count, "Radio Ga Ga (Live Aid 1985)" no endless stream, "Stop and Stare" no
  // "top" list, and "Song - Remix" keeps its ending.
  const Case cases[] = {
      {"videoId", p.videoId, R"({"videoId":"dQw4w9WgXcQ","x":1})", "dQw4w9WgXcQ"},
      {"videoId short", p.videoId, R"("videoId":"dQw4w9")", std::nullopt},
      {"textRun escapes", p.textRun, R"("text":"say \"hi\" now")", R"(say \"hi\" now)"},
      {"textRun too short", p.textRun, R"("text":"a")", std::nullopt},
      {"simpleTitle", p.simpleTitle, R"("title":{"simpleText":"Song Name"})", "Song Name"},
      {"lengthText m:ss", p.lengthText, R"("lengthText":{"a":1},"simpleText":"3:45")", "3:45"},
      {"lengthText h:mm:ss", p.lengthText, R"("lengthText":{},"simpleText":"1:02:03")", "1:02:03"},
      {"lengthText too far", p.lengthText, "\"lengthText\"" + longGap + R"("simpleText":"3:45")",
       std::nullopt},
      {"onlyNumber time", p.onlyNumber, "3:45", "3:45"},
      {"onlyNumber decimal", p.onlyNumber, "1.5", "1.5"},
      {"onlyNumber words", p.onlyNumber, "3:45 min", std::nullopt},
      {"viewsOrAge", p.viewsOrAge, "1.2M views", "views"},
      {"viewsOrAge case", p.viewsOrAge, "3 YEARS AGO", "AGO"},
      {"viewsOrAge word", p.viewsOrAge, "Viewsonic Band", std::nullopt},
      {"channel", p.channel, R"("shortBylineText":{"runs":[{"text":"The Band")", "The Band"},
      {"videoStart", p.videoStart, R"({"videoRenderer":{)", R"("videoRenderer")"},
      {"videoStart not compact", p.videoStart, R"({"compactVideoRenderer":{)", std::nullopt},
      {"relatedStart compact", p.relatedStart, R"({"compactVideoRenderer":{)",
       R"("compactVideoRenderer")"},
      {"labelTitle", p.labelTitle,
       R"("title":{"accessibility":{"accessibilityData":{"label":"Song by \"X\""}},"simpleText":"Song")",
       "Song"},
      {"runsTitle", p.runsTitle, R"("title":{"runs":[{"text":"Song Two"}]})", "Song Two"},
      {"ogDescription", p.ogDescription,
       R"(<meta property="og:description" content="Artist · Song · 2020">)", "Artist "},
      {"ogDescriptionAfter", p.ogDescriptionAfter,
       R"(<meta content="Listen to X · Y" property="og:description">)", "Listen to X "},
      {"ogTitle", p.ogTitle, R"(<meta property="og:title" content="Song">)", "Song"},
      {"contentId", p.contentId, R"("contentId":"abcdefghijk")", "abcdefghijk"},
      {"contentType", p.contentType, R"("contentType":"LOCKUP_CONTENT_TYPE_VIDEO")",
       "LOCKUP_CONTENT_TYPE_VIDEO"},
      {"contentType lower", p.contentType, R"("contentType":"lockup_content_type_video")",
       std::nullopt},
      {"lockupTitle", p.lockupTitle, R"("lockupMetadataViewModel":{"title":{"content":"A Title")",
       "A Title"},
      {"lockupChannel", p.lockupChannel,
       R"("metadataRows":[{"metadataParts":[{"text":{"content":"Chan")", "Chan"},
      {"badgeStart", p.badgeStart, R"("thumbnailBadgeViewModel":{"text")",
       R"("thumbnailBadgeViewModel":{)"},
      {"badgeText", p.badgeText, R"("text":"3:45")", "3:45"},
      {"badgeText long", p.badgeText, R"("text":"0123456789012345678901234")", std::nullopt},
      {"mixEntry", p.mixEntry, R"("playlistPanelVideoRenderer":{)",
       R"("playlistPanelVideoRenderer":{)"},
      {"endScreenEntry", p.endScreenEntry, R"("endScreenVideoRenderer":{)",
       R"("endScreenVideoRenderer":{)"},
      {"endless red dot", p.endless, "🔴 Party all night", "🔴"},
      {"endless lofi radio", p.endless, "lofi hip hop radio - beats to relax/study to",
       "lofi hip hop radio"},
      {"endless live stream", p.endless, "Concert Live-Stream", "Live-Stream"},
      {"endless 24/7", p.endless, "chill music 24/7", "chill music 24/7"},
      {"endless live now", p.endless, "  LIVE NOW: the show", "  LIVE NOW"},
      {"endless a song", p.endless, "Queen - Radio Ga Ga (Live Aid 1985)", std::nullopt},
      {"endless alive", p.endless, "Alive", std::nullopt},
      {"musicVideo", p.musicVideo, "Official Music  Video", "  Video"},
      {"many full album", p.many, "Greatest Hits Full Album", "Greatest Hits"},
      {"many hours", p.many, "10 hours of rain", "10 hours"},
      {"many top", p.many, "Top 40 of the week", "Top 40"},
      {"many mix year", p.many, "Summer Mix 2019", "Mix 2019"},
      {"many a song", p.many, "Stop and Stare", std::nullopt},
      {"bracketed", p.bracketed, "Song (Official Video) [HD]", "Official Video"},
      {"bracketed too long", p.bracketed, "Song (" + std::string(81, 'a') + ")", std::nullopt},
      {"packaging", p.packaging, "Official Video", "Official"},
      {"packaging live at", p.packaging, "Live at Wembley", "Live at Wembley"},
      {"packaging feat", p.packaging, "feat. Someone", std::nullopt},
      {"streamMark", p.streamMark, "24/7 Radio", "24/7"},
      {"streamMark station", p.streamMark, "Jazz Station", "Station"},
      {"streamMark plain", p.streamMark, "Acoustic", std::nullopt},
      {"packagingTail", p.packagingTail, "Song - Official Music Video", " - Official Music Video"},
      {"packagingTail bar", p.packagingTail, "Song | Lyrics", " | Lyrics"},
      {"packagingTail dash", p.packagingTail, "Song — HD", " — HD"},
      {"packagingTail remix", p.packagingTail, "Song - Remix", std::nullopt},
  };
  for (const Case& c : cases) {
    // Two optionals are equal when both are empty or both hold the same text, so an unexpected
    // match fails just as a missing one does. The name says which row it was.
    EXPECT_EQ(find(c.re, c.text), c.want) << c.name;
  }
}

}  // namespace patterns_test
}  // namespace palimbrosa::app
