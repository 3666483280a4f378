// Hand-made answers of the video site's "next" endpoint in its three layouts: the Mix panel's
// renderer entries, the newer lockup view models, and the older related and end-screen
// renderers. Each entry is written as the site writes it, with the keys the readers look for
// among others they must step over.
#pragma once

#include <string>

namespace palimbrosa::app::testing {

inline std::string padId(const std::string& stem) {
  std::string id = stem;
  id.resize(11, '_');
  return id;
}

// One entry of the Mix panel.
inline std::string mixEntry(const std::string& id, const std::string& title,
                            const std::string& length, bool live = false) {
  std::string e = R"("playlistPanelVideoRenderer":{"title":{"accessibility":{"accessibilityData":{"label":")" +
                  title + R"( by someone"}},"simpleText":")" + title + R"("},"longBylineText":{"runs":[{"text":"Chan \"A\""}]},)";
  if (!length.empty())
    e += R"("lengthText":{"accessibility":{"accessibilityData":{"label":"x"}},"simpleText":")" +
         length + R"("},)";
  if (live) e += R"("badges":[{"metadataBadgeRenderer":{"style":"BADGE_STYLE_TYPE_LIVE_NOW"}}],)";
  e += R"("videoId":")" + id + R"(","navigationEndpoint":{"watchEndpoint":{"videoId":")" + id +
       R"(","playlistId":"RDx","params":"{not a brace}"}}})";
  return e;
}

inline std::string mixAnswer(const std::string& entries) {
  return R"({"contents":{"twoColumnWatchNextResults":{"playlist":{"playlist":{"contents":[)" +
         entries + "]}}}}}";
}

// One lockup of the related list; kind is the lockup's content type.
inline std::string lockup(const std::string& id, const std::string& title, const std::string& badge,
                          const std::string& kind = "LOCKUP_CONTENT_TYPE_VIDEO",
                          const std::string& extra = "") {
  return R"({"lockupViewModel":{"contentImage":{"thumbnailViewModel":{"overlays":[{"thumbnailOverlayBadgeViewModel":{"thumbnailBadges":[{"thumbnailBadgeViewModel":{"icon":{"sources":[]},"text":"NEW"}},{"thumbnailBadgeViewModel":{"text":")" +
         badge + R"(","badgeStyle":"THUMBNAIL_OVERLAY_BADGE_STYLE_DEFAULT"}}]}}]}},"metadata":{"lockupMetadataViewModel":{"title":{"content":")" +
         title + R"("},"metadata":{"contentMetadataViewModel":{"metadataRows":[{"metadataParts":[{"text":{"content":"The Channel"}}]}]}}}},"contentId":")" +
         id + R"(","contentType":")" + kind + "\"" + extra + "}}";
}

inline std::string relatedAnswer(const std::string& items) {
  return R"({"contents":{"twoColumnWatchNextResults":{"secondaryResults":{"secondaryResults":{"results":[)" +
         items + "]}}}}}";
}

// An older related entry; splitter is "compactVideoRenderer" or "endScreenVideoRenderer".
inline std::string oldEntry(const std::string& splitter, const std::string& id,
                            const std::string& title, const std::string& length) {
  return "{\"" + splitter + R"(":{"videoId":")" + id + R"(","title":{"runs":[{"text":")" + title +
         R"("}]},"shortBylineText":{"runs":[{"text":"Old Channel"}]},"lengthText":{"simpleText":")" +
         length + R"("}}},)";
}

}  // namespace palimbrosa::app::testing
