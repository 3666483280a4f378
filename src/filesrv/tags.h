// A song's title and artist, from its ID3v2 tag, else from the name the person picked it under.
#pragma once

#include <string>
#include <string_view>

namespace palimbrosa::filesrv {

struct Titles {
  std::string title;   // at most 120 characters; may be empty
  std::string artist;  // at most 80 characters; may be empty
};

// The title and artist of the music file at path; name is the path the person picked, read when
// the file has no title tag.
Titles ReadTags(const std::string& path, std::string_view name);

// Title and artist from a file name ("Artist - Title.mp3", '_' for blanks), keeping a known
// artist.
Titles fromName(std::string_view name, std::string_view artist);

// A tag's text fit to show: control characters, U+007F and U+FFFD (and bad bytes) dropped, at
// most max characters kept, blanks trimmed at both ends.
std::string clean(std::string_view text, int max);

}  // namespace palimbrosa::filesrv
