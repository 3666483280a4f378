// Pasted text to a song: a link, a bare id or free text becomes a song the party can queue, a
// search text, or nothing (the page's "resolve"), and the short names the logs give a song.
#pragma once

#include <functional>
#include <string>

#include "wire/playback_state.h"
#include "wire/value.h"

namespace palimbrosa::app {

// Answers the page's "resolve" through emit: exactly one "resolved", sometimes after one
// "toast". Any task; touches nothing shared but emit.
void resolveLink(const std::string& text, const std::string& forTag,
                 const std::function<void(const wire::Object&)>& emit);

// Follows a short link's redirects by hand, within the audio and music sites, at most 5 hops.
std::string ResolveRedirect(const std::string& address);
// One hop of it: the Location a site answered current with, made absolute and https, or "" when
// there is none or it leads off the sites a redirect may reach.
std::string RedirectNext(const std::string& current, std::string location);
bool redirectAllowed(const std::string& address);
// The text to search for a music-streaming link's song, or "".
std::string SpotifySearchText(const std::string& address);
// Its reading of the page: the title oEmbed gave (else the page's og:title) and the artist from
// the page's description, guarded and capped; "" without a title.
std::string SpotifyPageText(std::string title, std::string_view page);
// The short name a log line gives the state's song.
std::string songName(const wire::PlaybackState& state);

}  // namespace palimbrosa::app
