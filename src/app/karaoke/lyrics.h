// The synced-lyrics service's client: a video title and the song's length in, the song's timed
// lines out. FetchLyrics blocks for up to two requests (about 24 s at worst), so it runs on a
// task of its own, never on the karaoke work queue or the page pump; any number may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.h"
#include "karaoke/lyrics.h"
#include "playable/web.h"
#include "wire/value.h"

namespace palimbrosa::app {

// What the service is told it is talking to; the version stays as the phones send it.
inline constexpr const char* kLyricsUserAgent = "Palimbrosa/6.46.2 (https://palimbrosa.app/)";
// The most of an answer's body that is read; a longer one is cut and then does not decode.
inline constexpr size_t kLyricsMaxBody = 400000;

// One accepted answer of the service.
struct LyricsFound {
  karaoke::Lines Lines;
  std::string TrackName;  // the service's names, guarded to 80 units
  std::string ArtistName;
  int DurationSec = 0;  // the service's length of the song; 0 when absent or unusable
  bool Instrumental = false;
};

// The lyrics client's limits: 12 s for the whole request, redirects followed, the proxy rule.
playable::ClientConfig lyricsLimits();
// The one client every lookup shares; tests put one with shorter limits in its place.
extern base::Cell<std::shared_ptr<const playable::Client>> LyricsClient;

// The song's lyrics, or nullopt when nothing was accepted (no track in the title, a failed
// request, an answer that does not decode, no usable record); a found answer has lines.
// durationSec of 0 or less: the length is unknown. unreached, when given, is set when nothing
// was found because the service never answered (no network, no name, no connection, timed out),
// so the screen can say why there are no lyrics instead of "none found".
std::optional<LyricsFound> FetchLyrics(std::string_view title, int64_t durationSec,
                                       bool* unreached = nullptr);

// One GET of the service: the body of a 200 answer, at most kLyricsMaxBody bytes; nullopt for
// any other status or a failed request. answered, when given, tells whether any answer came.
std::optional<std::string> lyricsGet(const std::string& url, bool* answered = nullptr);
// A record with usable lines, or marked instrumental; nullopt for anything else.
std::optional<LyricsFound> lyricsFromRecord(const wire::Value& record);
// Among the first 30 search results that have lines: the first when the length is unknown,
// else the nearest in length within 8 s (a result without a length counts as 8 s away).
std::optional<LyricsFound> lyricsPick(const wire::List& records, int64_t durationSec);

}  // namespace palimbrosa::app
