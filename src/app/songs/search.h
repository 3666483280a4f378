// The video site's search: its own JSON search endpoint first (again without the filter when a
// filtered search finds nothing), then its HTML results page; the hits are cut out of the answer
// by patterns, block by block, never by decoding the whole answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cell.h"
#include "playable/web.h"
#include "wire/value.h"

namespace palimbrosa::app {

inline constexpr const char* kClientVersion = "2.20260901.00.00";
inline constexpr const char* kLongFilter = "EgIYAg==";
inline constexpr int kSearchMax = 24;
inline constexpr size_t kAnswerCap = 3 * 1024 * 1024;
inline constexpr size_t kBlockCap = 4000;

struct Hit {
  std::string VideoId;
  std::string Title;
  int64_t DurationSec = 0;
  std::string Channel;
  bool Live = false;  // not sent

  wire::Object ToJSON() const;
};

// An answer's text and, when the site could not be asked or answered with another status than
// 2xx, the error (the text may still hold hits then).
struct webAnswer {
  std::string text;
  std::string error;
};

// FirstPlayable's pace for a look-up: 3 probes at a time, 6 in all, 4 s a batch.
inline constexpr int kLookUpParallel = 3, kLookUpMaxChecks = 6;
inline constexpr int64_t kLookUpBatchWaitMs = 4000;

struct searchOutcome {
  std::vector<Hit> hits;
  std::string error;  // the first error met, only when there are no hits
};

searchOutcome SearchYouTube(const std::string& q, int max, const std::string& params);
// SearchYouTube as the rescue and karaoke look-ups reach it.
using SearchFunc = std::function<searchOutcome(const std::string&, int, const std::string&)>;
extern base::Cell<SearchFunc> searchYouTube;

// POST of body to base + endpoint with the site's own headers, through client.
webAnswer innerTubeAt(const playable::Client& client, const std::string& base,
                      const std::string& endpoint, const wire::Object& body);
webAnswer innerTube(const std::string& endpoint, const wire::Object& body);
webAnswer searchHTML(const std::string& q, bool longList);
// The request body of the site's JSON endpoints: the client context alone.
wire::Object innerTubeContext();

std::vector<Hit> parseBlocks(std::string_view text, int max, std::string_view splitter);
int64_t parseDuration(std::string_view text);
std::string unescape(std::string_view text);

// How the search reached the site, for its failure line: the desktop proxy as scheme://host:port,
// or "direct (no desktop proxy configured)".
std::string searchRoute();

}  // namespace palimbrosa::app
