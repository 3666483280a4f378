// A pasted link or a page's text as the song readers take it: the video, audio and music sites'
// links, the open-film table, the encoded ids, and any absolute address. An id a parser gives is
// one the id checks accept, an encoded link decodes to itself, and an address that parsed is
// usable.
#include "fuzzing.h"
#include "playable/web.h"
#include "wire/guard.h"
#include "wire/songid.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (const auto id = fuzz::Bounded(size, [&] { return wire::ParseYouTubeId(text); }))
    FUZZ_CHECK(wire::OkYtId(*id));
  if (const auto link = fuzz::Bounded(size, [&] { return wire::ParseSoundCloudUrl(text); })) {
    const std::string id = wire::ScEncode(*link);
    FUZZ_CHECK(wire::ScDecode(id) == *link);
  }
  (void)fuzz::Bounded(size, [&] { return wire::ParseSpotifyUrl(text); });
  (void)wire::IsSoundCloudShortLink(text);
  (void)wire::IsSpotifyShortLink(text);
  if (const auto film = fuzz::Bounded(size, [&] { return wire::FilmForURL(text); }))
    (void)wire::FilmFor(film->id);
  if (const auto link = fuzz::Bounded(size, [&] { return wire::ScDecode(text); }))
    (void)wire::ScEncode(*link);
  (void)wire::OkVideoId(text);
  (void)wire::OkFilmId(text);
  const playable::UrlParts url = fuzz::Bounded(size, [&] { return playable::ParseUrl(text); });
  // What the proxy rule and the redirect check rely on: an address that parsed names a host
  // without blanks or slashes and a port of digits.
  if (url.ok) {
    FUZZ_CHECK(url.host.find_first_of(" /\\") == std::string::npos);
    FUZZ_CHECK(url.port.find_first_not_of("0123456789") == std::string::npos);
  }
  return 0;
}
