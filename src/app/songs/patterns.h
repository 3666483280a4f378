// The compiled text patterns that read what the video site, its related list and the
// music-streaming site send back (search pages, related lists, mix lists, end screens, page
// metadata) and that judge song titles. They are compiled once, on first use, and are safe for
// use by many tasks at once. RE2 matches in linear time, so an outside page cannot make a
// pattern run away.
#pragma once

#include <re2/re2.h>

namespace palimbrosa::app {

struct Patterns {
  Patterns();
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;

  // ---- a search page's results ----
  RE2 videoId;       // a result's 11-character video id
  RE2 textRun;       // any text run of 2 to 160 characters
  RE2 simpleTitle;   // a result's title
  RE2 lengthText;    // a result's length as m:ss or h:mm:ss
  RE2 onlyNumber;    // a text that is only a time or a number
  RE2 viewsOrAge;    // a text that is a view count or an age, not a name
  RE2 channel;       // a result's channel name
  RE2 videoStart;    // where one search result begins
  RE2 relatedStart;  // where one related result begins
  RE2 labelTitle;    // a title that carries an accessibility label first
  RE2 runsTitle;     // a title given as runs

  // ---- the music-streaming site's page ----
  RE2 ogDescription;       // its description, property before content
  RE2 ogDescriptionAfter;  // the same, content before property
  RE2 ogTitle;             // its title

  // ---- lockups, badges, mix lists and end screens ----
  RE2 contentId;       // a lockup's video id
  RE2 contentType;     // a lockup's kind
  RE2 lockupTitle;     // a lockup's title
  RE2 lockupChannel;   // a lockup's first metadata part, the channel
  RE2 badgeStart;      // where a lockup's thumbnail badge begins
  RE2 badgeText;       // a badge's short text
  RE2 badgeLength;     // a badge text that is a length
  RE2 mixEntry;        // where one entry of a mix list begins
  RE2 endScreenEntry;  // where one end-screen suggestion begins

  // ---- what a title says ----
  RE2 endless;        // a title of an endless stream or radio
  RE2 musicVideo;     // the words music video, which mark no stream
  RE2 many;           // a title of many songs in one video
  RE2 bracketed;      // a bracketed part of a title
  RE2 packaging;      // a bracketed part that is only packaging, dropped
  RE2 streamMark;     // a bracketed part that marks a stream, kept
  RE2 packagingTail;  // a packaging tail after a bar or dash, dropped
};

// The one set, compiled on first use.
const Patterns& patterns();

}  // namespace palimbrosa::app
