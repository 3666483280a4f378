// The id forms, the reversible percent code of audio-site and film links, and the parsers that
// find a song in a pasted text.
#include "wire/songid.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "jrt/text.h"
#include "wire/guard.h"
#include "wire/sites.h"

namespace palimbrosa::wire {
namespace {

// The audio site's first path words that are its own pages, never an artist.
constexpr std::array<std::string_view, 7> kReservedScWords = {
    "discover", "search", "you", "stream", "upload", "pages", "sets",
};

// A host name, matched as it is written.
std::string literal(std::string_view host) {
  return RE2::QuoteMeta(host);
}

// Built once, read by any thread afterwards. Byte-wise (Latin-1) matching: every pattern is
// ASCII, and a byte that is not valid UTF-8 still counts as one character of a run.
struct Patterns {
  static RE2::Options Bytes() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }

  // A page link of the video site: the id after "watch?...v=" (the shortest such run),
  // "embed/", "shorts/", "live/" or "v/".
  RE2 ytPage{"(?:" + literal(sites::kVideoDomain) + "|" + literal(sites::kVideoNoCookieDomain) +
                 R"()/(?:watch\?[^#\t\n\x0B\f\r ]*?v=|embed/|shorts/|live/|v/)([A-Za-z0-9_-]{11}))",
             Bytes()};
  RE2 ytShort{literal(sites::kVideoShortHost) + "/([A-Za-z0-9_-]{11})", Bytes()};
  // An audio-site song: artist and track, on the plain, mobile or www host.
  RE2 scSong{R"(https?://(?:m\.|www\.)?)" + literal(sites::kAudioDomain) +
                 "/([A-Za-z0-9_-]+)/([A-Za-z0-9_-]+)",
             Bytes()};
  RE2 scShort{"https?://" + literal(sites::kAudioShortHost) + "/[A-Za-z0-9]+", Bytes()};
  RE2 spPage{"https?://" + literal(sites::kMusicPlayerHost) +
                 "/(?:intl-[A-Za-z]{2}/)?(?:track|album|playlist)/[A-Za-z0-9]+",
             Bytes()};
  RE2 spShort{"https?://" + literal(sites::kMusicShortHost) + "/[A-Za-z0-9]+", Bytes()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool unreservedByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

std::optional<std::string> firstMatch(std::string_view text, const RE2& re) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return std::string(m);
}

}  // namespace

bool IsScId(std::string_view id) {
  return id.starts_with("sc:");
}

bool IsFilmId(std::string_view id) {
  return id.starts_with("u:");
}

bool NonYtId(std::string_view id) {
  return id.starts_with("sc:") || id.starts_with("u:");
}

std::string ScEncode(std::string_view link) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "sc:";
  out.reserve(3 + link.size() * 3);
  for (char c : link) {
    auto b = static_cast<unsigned char>(c);
    if (unreservedByte(b)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> ScDecode(std::string_view id) {
  if (!id.starts_with("sc:")) return std::nullopt;
  // Read as the phones read it: by UTF-16 units, a unit that is no escape giving its low byte.
  std::u16string u = jrt::Units(id.substr(3));
  std::string bytes;
  bytes.reserve(u.size());
  for (size_t i = 0; i < u.size();) {
    if (u[i] == '%' && i + 2 < u.size()) {
      int hi = jrt::Digit(u[i + 1], 16);
      int lo = jrt::Digit(u[i + 2], 16);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    bytes.push_back(static_cast<char>(u[i] & 0xFF));
    ++i;
  }
  return jrt::DecodeUTF8(bytes);
}

std::string FilmEncode(std::string_view link) {
  return "u:" + ScEncode(link).substr(3);
}

std::optional<std::string> ParseYouTubeId(std::string_view text) {
  std::string_view t = jrt::Trim(text);
  if (t.empty() || t.starts_with("sc:")) return std::nullopt;
  std::string id;
  if (RE2::PartialMatch(t, patterns().ytPage, &id)) return id;
  if (RE2::PartialMatch(t, patterns().ytShort, &id)) return id;
  if (OkYtId(t)) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> ParseSoundCloudUrl(std::string_view text) {
  const RE2& song = patterns().scSong;
  re2::StringPiece m[3];  // the whole link, the artist, the track
  for (size_t from = 0;
       from <= text.size() && song.Match(text, from, text.size(), RE2::UNANCHORED, m, 3);) {
    std::string_view artist = m[1];
    std::string_view track = m[2];
    size_t trackAt = static_cast<size_t>(track.data() - text.data());
    // ".../artist/sets/name" is a playlist, not a song: look further on.
    if (text.substr(trackAt).starts_with("sets/")) {
      from = static_cast<size_t>(m[0].data() - text.data()) + 1;
      continue;
    }
    if (std::find(kReservedScWords.begin(), kReservedScWords.end(), artist) !=
        kReservedScWords.end()) {
      return std::nullopt;
    }
    std::string link = "https://";
    link.append(sites::kAudioDomain).append("/").append(artist).append("/").append(track);
    return link;
  }
  return firstMatch(text, patterns().scShort);
}

std::optional<std::string> ParseSpotifyUrl(std::string_view text) {
  if (auto link = firstMatch(text, patterns().spPage)) return link;
  return firstMatch(text, patterns().spShort);
}

bool IsSoundCloudShortLink(std::string_view text) {
  return RE2::FullMatch(text, patterns().scShort);
}

bool IsSpotifyShortLink(std::string_view text) {
  return RE2::FullMatch(text, patterns().spShort);
}

}  // namespace palimbrosa::wire
