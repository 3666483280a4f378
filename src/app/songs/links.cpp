/*
 * Sorts pasted text by trying each reading in a fixed order: film address, YouTube id, SoundCloud
 * link, Spotify link, then plain search. A short link is first walked through its redirects, and
 * every hop must pass the same host check before it is requested. Titles fetched from outside go
 * through wire::Text with a cap before they enter an answer. The Spotify branch ends in a search
 * text made of title and artist, while YouTube and SoundCloud links end in an id.
 */
#include "app/songs/links.h"

#include <re2/re2.h>

#include "app/app.h"
#include "app/core/web.h"
#include "app/core/words.h"
#include "app/songs/songs.h"
#include "jrt/text.h"
#include "jrt/utf8.h"
#include "playable/web.h"
#include "wire/guard.h"
#include "wire/sites.h"
#include "wire/songid.h"

namespace palimbrosa::app {

namespace {

using wire::Object;

// A title of 160, a space and an artist of 60 add up to 221, more than kSearchTextCap, so the
// joined search text is capped once more after both parts were.
constexpr int kTitleCap = 160;
constexpr int kArtistCap = 60;
// What the page's search takes at most.
constexpr int kSearchTextCap = 200;

// Only s is lowered, so prefix must already be in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && jrt::ToLower(s.substr(0, prefix.size())) == prefix;
}

std::string toHttps(const std::string& address) {
  return startsWithNoCase(address, "http://") ? "https://" + address.substr(7) : address;
}

Object answer(const std::string& forTag, const std::string& kind) {
  return Object{{"m", "resolved"}, {"for", forTag}, {"kind", kind}};
}

Object withQuery(Object m, const std::string& query) {
  m["query"] = query;
  return m;
}

Object withSong(Object m, const std::string& id, const std::string& title) {
  m["videoId"] = id;
  m["title"] = title;
  return m;
}

}  // namespace

// The scheme test is case-sensitive, so addresses go through toHttps first. A port or user part is
// refused even on a listed host.
bool redirectAllowed(const std::string& address) {
  if (address.rfind("https://", 0) != 0) return false;
  const playable::UrlParts u = playable::ParseUrl(address);
  if (!u.ok || !u.port.empty() || !u.userinfo.empty()) return false;
  static constexpr std::string_view domains[] = {wire::sites::kAudioDomain, "spotify.com",
                                                 wire::sites::kMusicShortHost};
  for (std::string_view d : domains) {
    if (u.host == d) return true;
    // A subdomain counts only when a dot stands right before the domain. "open.spotify.com" has 16
    // characters and the domain 11, so index 4 is looked at and is a dot; in "notspotify.com"
    // index 2 is a "t", and the host is refused.
    if (u.host.size() > d.size() && u.host.compare(u.host.size() - d.size(), d.size(), d) == 0 &&
        u.host[u.host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

// Returns the last address reached, also when a request fails or the hops run out, so the caller
// must still check what it gets.
std::string ResolveRedirect(const std::string& address) {
  std::string current = toHttps(address);
  if (!redirectAllowed(current)) return current;
  playable::ClientConfig c;
  c.name = "redirect";
  c.wholeMs = 5000;
  c.maxIdle = 0;
  // The client must not follow redirects itself: each Location has to pass RedirectNext before it
  // is requested.
  c.follow = false;
  const playable::Client client(c);  // its own, with the environment's proxy only
  for (int hop = 0; hop < 5; hop++) {
    playable::Request r;
    r.url = current;
    r.headers = {{"User-Agent", kUserAgent}};
    r.maxBody = 1;  // the body is not read
    auto got = client.Do(r);
    if (!got.ok() || got->status < 300 || got->status > 399) break;
    std::string location = RedirectNext(current, got->header("Location"));
    if (location.empty()) break;
    current = std::move(location);
  }
  return current;
}

std::string RedirectNext(const std::string& current, std::string location) {
  if (location.empty()) return "";
  location = toHttps(location);
  // A path such as "/x" is joined to the scheme, host and port of the address that sent it. A
  // relative path without the slash stays as it is and fails the check below, which ends the
  // chain.
  if (location.front() == '/') {
    const playable::UrlParts u = playable::ParseUrl(current);
    location = u.scheme + "://" + u.host + (u.port.empty() ? "" : ":" + u.port) + location;
  }
  return redirectAllowed(location) ? location : "";
}

std::string SpotifySearchText(const std::string& address) {
  std::string title = oembedTitle(Sites.Load().musicOembed, address, false);
  return SpotifyPageText(std::move(title), httpGet(address));
}

std::string SpotifyPageText(std::string title, std::string_view page) {
  std::string artist;
  if (!page.empty()) {
    // The capture stops at a quote or the first middle dot: "Name · Song · 2020" gives "Name ",
    // trimmed below. The second pattern serves pages that put content before property.
    static const RE2 descFirst(R"re(property="og:description"[^>]*?content="([^"·]*))re");
    static const RE2 descLast(R"re(content="([^"·]*)[^"]*"[^>]*?property="og:description")re");
    static const RE2 ogTitle(R"re(property="og:title"[^>]*?content="([^"]*)")re");
    std::string found;
    if (RE2::PartialMatch(page, descFirst, &found) || RE2::PartialMatch(page, descLast, &found)) {
      artist = std::string(jrt::Trim(found));
      // A longer text is dropped whole, not cut, and the search then runs on the title alone.
      if (jrt::detail::CodePoints(artist) > 60) artist.clear();
    }
    if (title.empty()) RE2::PartialMatch(page, ogTitle, &title);
  }
  // Both come from outside pages (a title can be a whole page of control characters): guarded and
  // held to the search's own text limit before they go anywhere.
  title = wire::Text(title, kTitleCap);
  if (title.empty()) return "";
  artist = wire::Text(artist, kArtistCap);
  return wire::Text(artist.empty() ? title : title + " " + artist, kSearchTextCap);
}

std::string songName(const wire::PlaybackState& s) {
  if (s.VideoId.empty() && s.FileId.empty()) return "nothing";
  if (s.Source == "file" && !s.FileId.empty()) return "a music file (" + wire::Text(s.Title, 40) + ")";
  if (wire::IsScId(s.VideoId)) return "a SoundCloud track (" + wire::Text(s.Title, 40) + ")";
  if (wire::IsFilmId(s.VideoId)) return "a film (" + wire::Text(s.Title, 40) + ")";
  return s.Title.empty() ? s.VideoId : s.Title;
}

void resolveLink(const std::string& text, const std::string& forTag,
                 const std::function<void(const wire::Object&)>& emit) {
  const std::string t(jrt::Trim(text));
  if (t.empty()) return emit(withQuery(answer(forTag, "none"), ""));
  if (auto film = wire::FilmForURL(t))
    return emit(withSong(answer(forTag, "yt"), film->id, std::string(film->title)));
  const SiteAddresses sites = Sites.Load();
  // Text that starts with "sc:" skips the YouTube reading and goes straight to the SoundCloud one.
  if (t.rfind("sc:", 0) != 0) {
    if (auto id = wire::ParseYouTubeId(t)) {
      std::string title =
          wire::Text(oembedTitle(sites.videoOembed, sites.videoWatch + "?v=" + *id), 160);
      return emit(withSong(answer(forTag, "yt"), *id, title));
    }
  }
  if (auto link = wire::ParseSoundCloudUrl(t)) {
    std::string address = *link;
    // The walk may stop at an address that is no track, so the id built from it is checked before
    // use.
    if (wire::IsSoundCloudShortLink(address)) address = ResolveRedirect(address);
    const std::string id = wire::ScEncode(address);
    if (wire::OkVideoId(id)) {
      // The title travels to the page and into the queue: held to the party's title limit.
      std::string title = wire::Text(oembedTitle(sites.audioOembed, address), 160);
      return emit(withSong(answer(forTag, "sc"), id, title));
    }
    // A SoundCloud link without a valid id ends here as "none" and does not fall through to a
    // search; the toast goes out before the answer.
    emit(toastWords("ADD_SC_LINK_BAD"));
    return emit(withQuery(answer(forTag, "none"), t));
  }
  if (auto link = wire::ParseSpotifyUrl(t)) {
    std::string address = *link;
    if (wire::IsSpotifyShortLink(address)) address = ResolveRedirect(address);
    if (std::string query = SpotifySearchText(address); !query.empty())
      return emit(withQuery(answer(forTag, "spotify"), query));
    // Without a title to search for, the pasted link itself becomes the search text, unlike the
    // SoundCloud case above.
    emit(toastWords("ADD_SPOTIFY_UNKNOWN"));
    return emit(withQuery(answer(forTag, "search"), t));
  }
  emit(withQuery(answer(forTag, "search"), t));
}

// resolveLink calls emit only before it returns and does not keep it, so capturing this is enough.
// The caller waits while the look-ups run.
void Songs::resolve(const std::string& text, const std::string& forTag) {
  resolveLink(text, forTag, [this](const wire::Object& m) { app.emit(m); });
}

}  // namespace palimbrosa::app
