// The outside sites' hosts, in one place. Film ids and "sc:" codes are built from these names and
// travel between devices, so they must match the phones' own byte for byte.
#pragma once

#include <array>
#include <string_view>

namespace palimbrosa::wire::sites {

// The video site: its domain, its no-cookie embed domain and its short-link host.
inline constexpr std::string_view kVideoDomain = "youtube.com";
inline constexpr std::string_view kVideoNoCookieDomain = "youtube-nocookie.com";
inline constexpr std::string_view kVideoShortHost = "youtu.be";

// The audio site: its domain, the hosts a song link may name (lower case), its short-link host.
inline constexpr std::string_view kAudioDomain = "soundcloud.com";
inline constexpr std::array<std::string_view, 6> kAudioHosts = {
    "soundcloud.com",    "www.soundcloud.com", "m.soundcloud.com",
    "on.soundcloud.com", "api.soundcloud.com", "w.soundcloud.com",
};
inline constexpr std::string_view kAudioShortHost = "on.soundcloud.com";

// The music-streaming site: its web player host and its short-link host.
inline constexpr std::string_view kMusicPlayerHost = "open.spotify.com";
inline constexpr std::string_view kMusicShortHost = "spotify.link";

// The open films: the open-movie studio's video host and the public archive's download host.
inline constexpr std::string_view kFilmStudioHost = "video.blender.org";
inline constexpr std::string_view kFilmArchiveHost = "archive.org";

}  // namespace palimbrosa::wire::sites
