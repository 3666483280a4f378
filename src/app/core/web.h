// The two long-lived clients to the outside sites (the lookup client for titles, pages,
// searches and follow-up lists; the probe client for playability), the browser-like user agent
// they present, and the sites' base addresses, each replaceable so tests can point it at a
// local fake.
#pragma once

#include <memory>
#include <string>

#include "base/cell.h"
#include "playable/web.h"

namespace palimbrosa::app {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120 Safari/537.36 Palimbrosa";

struct SiteAddresses {
  std::string videoOrigin = "https://www.youtube.com";            // Origin and Referer
  std::string videoApi = "https://www.youtube.com/youtubei/v1/";  // the JSON endpoints' base
  std::string videoResults = "https://www.youtube.com/results";
  std::string videoWatch = "https://www.youtube.com/watch";
  std::string videoOembed = "https://www.youtube.com/oembed";
  std::string audioOembed = "https://soundcloud.com/oembed";
  std::string musicOembed = "https://open.spotify.com/oembed";
  std::string lyricsOrigin = "https://lrclib.net";  // the synced-lyrics service
};
extern base::Cell<SiteAddresses> Sites;

// The lookup client: 9 s per request, 6 s for the TLS handshake, redirects followed, 8 idle
// connections kept for 60 s, the proxy rule; callers set the user agent themselves.
std::shared_ptr<const playable::Client> lookupClient();
// Makes the probe client (6 s per request, 2.5 s to connect, 3.5 s each for the handshake and
// the headers, no redirects, 4 idle connections for 30 s, the user agent added, the proxy rule)
// and installs it with the oEmbed address as the playability probe's. Once, at start-up.
void installProbeClient();

// GET through the lookup client with the user agent; at most 400,000 bytes of the body as
// text, whatever the status; "" when the request fails.
std::string httpGet(const std::string& address);
// The "title" member (any case) of the JSON answer of endpoint?[format=json&]url=address; "" when
// there is none.
std::string oembedTitle(const std::string& endpoint, const std::string& address,
                        bool formatJson = true);

}  // namespace palimbrosa::app
