// Song ids: the three id forms, the reversible code of audio-site and film links, the open-film
// table and the parsers that find a song in a pasted link. The outside sites' hosts live in one
// place, sites.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palimbrosa::wire {

bool IsScId(std::string_view id);
bool IsFilmId(std::string_view id);
bool NonYtId(std::string_view id);

std::string ScEncode(std::string_view link);
// The link, for an id that begins with "sc:".
std::optional<std::string> ScDecode(std::string_view id);
std::string FilmEncode(std::string_view link);
bool OkFilmId(std::string_view id);

struct Film {
  int row = 0;
  std::string_view title;
  int year = 0;
  int since = 0;
  std::string link;
  std::string id;  // FilmEncode(link)
};
int FilmCount();
// Row i of the open-film table (0 <= i < FilmCount()).
const Film& FilmAt(int i);
bool FilmIsAnim(int i);
std::optional<Film> FilmFor(std::string_view id);
std::optional<Film> FilmForURL(std::string_view text);

std::optional<std::string> ParseYouTubeId(std::string_view text);
std::optional<std::string> ParseSoundCloudUrl(std::string_view text);
std::optional<std::string> ParseSpotifyUrl(std::string_view text);
bool IsSoundCloudShortLink(std::string_view text);
bool IsSpotifyShortLink(std::string_view text);

}  // namespace palimbrosa::wire
