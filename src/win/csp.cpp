// The Content-Security-Policy sent with every page file: the page's own files, the two players'
// sites and what they load, and nothing else.
#include <string>
#include <string_view>

#include "win/fetch.h"
#include "wire/sites.h"

namespace palimbrosa::win {
namespace {

// What the players load besides their own site: the video site's images and video content,
// the audio site's content hosts, the web-font host and the search provider the video site's
// player talks to.
constexpr std::string_view kVideoImages = "i.ytimg.com *.ytimg.com";
constexpr std::string_view kVideoContent = "*.googlevideo.com";
constexpr std::string_view kAudioContent = "*.sndcdn.com";
constexpr std::string_view kFontHost = "fonts.gstatic.com";
constexpr std::string_view kFurtherDomain = "*.google.com";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

const std::string& PagePolicy() {
  static const std::string policy = [] {
    using namespace wire::sites;
    const std::string video = std::string(kVideoDomain);
    const std::string videoAll = "*." + video;
    const std::string audioWidget = "w." + std::string(kAudioDomain);
    const std::string audioAll = "*." + std::string(kAudioDomain);

    std::string p;
    p += "default-src " + join({"'self'", video, videoAll, kVideoImages, kVideoContent, audioWidget,
                                audioAll, kAudioContent, kFontHost});
    p += "; img-src 'self' data: https:";
    p += "; style-src 'self' 'unsafe-inline'";
    p += "; script-src " +
         join({"'self'", "'unsafe-inline'", video, videoAll, audioWidget, kAudioContent});
    // The video site's player frame is served from its www host, which the bare domain does not
    // cover in a source list.
    const std::string videoMain = "www." + video;
    p += "; frame-src " + join({"'self'", video, videoMain, audioWidget, audioAll});
    p += "; media-src 'self' blob: data: https:";
    p += "; connect-src " +
         join({"'self'", video, videoAll, kVideoContent, kFurtherDomain, audioAll, kAudioContent});
    p += "; object-src 'none'";
    p += "; base-uri 'self'";
    return p;
  }();
  return policy;
}

}  // namespace palimbrosa::win
