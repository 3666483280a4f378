// Synced lyrics as the party carries them: timed lines read from LRC text, their JSON form for
// the "lyrics" line and the page, and the artist and track a video title asks the lyrics
// service for. Pure: any task, at any time; the patterns are compiled once and read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/value.h"

namespace palimbrosa::karaoke {

// One timed line: from Ms milliseconds into the song, its words (guarded, at most 160 UTF-16
// units, possibly empty).
struct Line {
  int64_t Ms = 0;
  std::string Text;

  friend bool operator==(const Line&, const Line&) = default;
};

// At most kMaxLines lines in ascending Ms; equal times keep their reading order.
using Lines = std::vector<Line>;

inline constexpr size_t kMaxLines = 400;
inline constexpr int kLineUnits = 160;
// What the JSON form of a list may cost: 24 per line plus its text's UTF-16 length.
inline constexpr int kJSONCost = 40000;
// The latest line time a received list may hold: 24 hours.
inline constexpr int64_t kMaxLineMs = 86400000;

// What a video title asks the lyrics service for. Track is empty when nothing usable is left.
struct Query {
  std::string Artist;
  std::string Track;

  // "Artist Track", or the track alone when there is no artist.
  std::string FreeText() const;
};

// LRC text to timed lines: only time tags that run back to back from a line's first character
// count; metadata and untagged lines are skipped, and no offset is applied.
Lines Parse(std::string_view text);
// The JSON form, [{"t": ms, "x": text}, ...], cut to kMaxLines lines and kJSONCost.
wire::List ToJSON(const Lines& lines);
// A received "lines" array to timed lines; elements that are not objects or whose time is
// missing, negative or above kMaxLineMs are skipped.
Lines FromJSON(const wire::List& array);
// The artist and track in a video title, with brackets, decoration words and a featuring tail
// taken off.
Query QueryFromTitle(std::string_view title);
// Worth showing: more than 3 lines, the last after the first second.
bool Usable(const Lines& lines);

namespace detail {
// The stable sort by time every produced list goes through.
void sortLines(Lines& lines);
// One piece of a title as the service is asked for it: edge punctuation and blanks off both
// ends, blank runs made one, guarded to 80 units.
std::string clean(std::string_view piece);
}  // namespace detail

}  // namespace palimbrosa::karaoke
