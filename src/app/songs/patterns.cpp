/*
 * Builds a single shared set of RE2 patterns that pick fields out of raw JSON and HTML text and
 * sort song titles by their wording. patterns() makes the set on its first call, and the
 * constructor checks each pattern before a caller can see it. The fields are found by matching
 * text, not by parsing, so captured JSON strings still hold their backslash escapes.
 */
#include "app/songs/patterns.h"

#include <cstdio>
#include <cstdlib>

namespace palimbrosa::app {

namespace {

// The counted repeats of the title patterns unroll into large programs; the default budget of
// 8 MiB is too small for the longest of them.
RE2::Options options() {
  // The budget of 64 MiB applies to each pattern, not to the set. RE2's own error log is off,
  // which also silences errors while matching; compile errors are printed by the constructor
  // instead.
  RE2::Options o;
  o.set_max_mem(int64_t{64} << 20);
  o.set_log_errors(false);
  return o;
}

}  // namespace

// In the JSON patterns, (?:[^"\\]|\\.) takes one plain character or a backslash with the character
// after it, so an escaped quote does not end the capture: from "text":"Say \"hi\"" comes Say
// \"hi\", backslashes included. Such a pair counts once towards a limit like {2,160}, and a string
// outside the limits does not match. badgeLength accepts 3:45 and 1:02:03 but no words. The dot
// does not cross a line break, so the gap in lengthText must lie on one line.
Patterns::Patterns()
    : videoId(R"re("videoId":"([A-Za-z0-9_-]{11})")re", options()),
      textRun(R"re("text":"((?:[^"\\]|\\.){2,160})")re", options()),
      simpleTitle(R"re("title":\{"simpleText":"((?:[^"\\]|\\.){2,160})")re", options()),
      lengthText(R"re("lengthText".{0,220}?"simpleText":"((?:\d{1,2}:)?\d{1,2}:\d{2})")re",
                 options()),
      onlyNumber(R"re(^\d+[:.]\d+$)re", options()),
      viewsOrAge(R"re((?i).*\b(views?|watching|ago|subscribers?)\b.*)re", options()),
      channel(
          R"re("(?:ownerText|shortBylineText|longBylineText)":\{"runs":\[\{"text":"((?:[^"\\]|\\.){1,80})")re",
          options()),
      videoStart(R"re("videoRenderer")re", options()),
      relatedStart(R"re("compactVideoRenderer"|"videoRenderer")re", options()),
      labelTitle(
          R"re("title":\{"accessibility":\{"accessibilityData":\{"label":"(?:[^"\\]|\\.)*"\}\},"simpleText":"((?:[^"\\]|\\.){2,160})")re",
          options()),
      runsTitle(R"re("title":\{"runs":\[\{"text":"((?:[^"\\]|\\.){2,160})")re", options()),
      ogDescription(R"re(property="og:description"\s+content="([^"·]+))re", options()),
      ogDescriptionAfter(R"re(content="([^"·]+)[^"]*"\s+property="og:description")re", options()),
      ogTitle(R"re(property="og:title"\s+content="([^"]+)")re", options()),
      contentId(R"re("contentId":"([A-Za-z0-9_-]{11})")re", options()),
      contentType(R"re("contentType":"(LOCKUP_CONTENT_TYPE_[A-Z_]+)")re", options()),
      lockupTitle(
          R"re("lockupMetadataViewModel":\{"title":\{"content":"((?:[^"\\]|\\.){1,300})")re",
          options()),
      lockupChannel(
          R"re("metadataRows":\[\{"metadataParts":\[\{"text":\{"content":"((?:[^"\\]|\\.){1,120})")re",
          options()),
      badgeStart(R"re("thumbnailBadgeViewModel":\{)re", options()),
      badgeText(R"re("text":"([^"]{1,24})")re", options()),
      badgeLength(R"re(^\d{1,3}(?::\d{2}){1,2}$)re", options()),
      mixEntry(R"re("playlistPanelVideoRenderer":\{)re", options()),
      endScreenEntry(R"re("endScreenVideoRenderer":\{)re", options()),
      endless(
          R"re((?i)\x{1F534}|\blive\s*-?\s*stream|^\s*live\s*(?::|now\b)|\b(?:radio|live|music|beats|lo-?fi|chill|hits|songs)\b.*\b24\s*(?:/|x)\s*7\b|\b24\s*(?:/|x)\s*7\b.*\b(?:radio|live|music|beats|lo-?fi|chill|hits|songs|stream)\b|\bradio\b.*\b(?:beats|lo-?fi|chill|station|stream|24)\b|\b(?:beats|lo-?fi|chill|hits)\b.*\bradio\b)re",
          options()),
      musicVideo(R"re((?i)music(\s+video))re", options()),
      many(
          R"re((?i)\bnon[- ]?stop\b|\bfull\s+album\b|\bcompilation\b|\bplaylist\b|\bjukebox\b|\bmega\s*-?mix\b|\bmash\s*-?up\b|\bmedley\b|\bgreatest\s+hits\b|\bbest\s+of\b|\bbest\s+songs\b|\btop\s+\d{1,3}\b|\bhits\s+(?:19|20)\d\d\b|\bmix\s*(?:19|20)\d\d\b|\b(?:19|20)\d\d\s*mix\b|\b(?:\d{1,2}|one|two|three|four|five|ten)\s*-?\s*(?:hours?|hrs?|h)\b|\bhours?\s+of\b)re",
          options()),
      bracketed(R"re([\(\[]([^\)\]]{0,80})[\)\]])re", options()),
      packaging(
          R"re((?i)\b(?:official|music\s+video|video|audio|lyrics?|visuali[sz]er|remaster(?:ed)?|explicit|clean|remix|mv|hd|hq|4k|radio\s+edit|edit|version|clip)\b|^\s*live(?:\s+(?:at|from|in|on|version|performance|session|acoustic)\b.*)?\s*$)re",
          options()),
      streamMark(R"re((?i)24\s*(?:/|x)\s*7|\bstream|\bstation\b)re", options()),
      packagingTail(
          R"re((?i)\s*(?:\||-|–|—)\s*(?:official\s+)?(?:music\s+video|video|audio|lyrics?(?:\s+video)?|visuali[sz]er|mv|hd)\s*$)re",
          options()) {
  // Every pattern is fixed text of this program: one that does not compile is a fault of the
  // build, not of any input, so it stops the program at once rather than matching nothing.
  for (const RE2* re :
       {&videoId,     &textRun,       &simpleTitle,        &lengthText,   &onlyNumber,
        &viewsOrAge,  &channel,       &videoStart,         &relatedStart, &labelTitle,
        &runsTitle,   &ogDescription, &ogDescriptionAfter, &ogTitle,      &contentId,
        &contentType, &lockupTitle,   &lockupChannel,      &badgeStart,   &badgeText,
        &badgeLength, &mixEntry,      &endScreenEntry,     &endless,      &musicVideo,
        &many,        &bracketed,     &packaging,          &streamMark,   &packagingTail}) {
    // A pattern that outgrows the memory budget also fails here, not just one with bad syntax. A
    // new field must be added to the list above, or its errors would go unnoticed.
    if (!re->ok()) {
      std::fprintf(stderr, "a text pattern does not compile: %s: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
}

const Patterns& patterns() {
  // The language makes this initialisation happen once even when several threads call together;
  // the others wait while the first compiles. The set is const and cannot be copied, so callers
  // hold the reference.
  static const Patterns p;
  return p;
}

}  // namespace palimbrosa::app
