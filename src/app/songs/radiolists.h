// What the video site would play after a song: its Mix list, else its related ("watch-next")
// list, cut out of the "next" endpoint's answer object by object (older renderer blocks and the
// newer lockup view models), and the filter that keeps only hits that look like one song.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/songs/search.h"
#include "wire/value.h"

namespace palimbrosa::app {

inline constexpr int kMixMax = 25;
inline constexpr int kRelatedMax = 20;
// The longest renderer block read, in UTF-16 units.
inline constexpr int kListBlockUnits = 12000;
inline constexpr const char* kFromMix = "the Mix";
inline constexpr const char* kFromRelated = "watch-next";

// A request to one of the site's JSON endpoints (innerTube by default).
using SitePost = std::function<webAnswer(const std::string& endpoint, const wire::Object& body)>;
// Waits before a request is tried again; tests pass one that only records the wait.
using RetryPause = std::function<void(int ms)>;
void sleepPause(int ms);

struct hitList {
  std::vector<Hit> hits;
  std::string from;
  bool ok = false;
};

hitList autoDjLists(const SitePost& post, const std::string& seed,
                    const RetryPause& pause = sleepPause);
// (hits, ok): ok false only when the site gave no answer at all.
std::pair<std::vector<Hit>, bool> ytMixVia(const SitePost& post, const std::string& id, int max,
                                           const RetryPause& pause = sleepPause);
std::pair<std::vector<Hit>, bool> ytRelatedVia(const SitePost& post, const std::string& id,
                                               int max, const RetryPause& pause = sleepPause);
// (answer text, ok): a failure gives no text, with ok saying whether any answer arrived.
std::pair<std::string, bool> ytNextVia(const SitePost& post, const std::string& videoId,
                                       const std::string& playlistId,
                                       const RetryPause& pause = sleepPause);

std::vector<Hit> parseMixHits(std::string_view text, const std::string& seed, int max);
std::vector<Hit> parseRelatedHits(std::string_view text, int max);
// Pieces start after any of the splitters.
std::vector<Hit> ytBlocks(std::string_view text, int max,
                          const std::vector<std::string_view>& splitters, bool bareIds);
std::vector<Hit> ytLockups(std::string_view text, int max);

using heardSet = std::unordered_set<std::string>;
std::vector<Hit> songCandidates(const std::vector<Hit>& hits, const std::string& seed,
                                const heardSet& heard, int64_t shortest, int64_t longest,
                                bool lengthFree);
bool looksEndless(const std::string& title);
bool looksLikeMany(const std::string& title);
std::string plainTitle(const std::string& title);

// The phones' unescaping of a JSON string's inside, by UTF-16 units.
std::string ytUnescape(std::string_view text);
// Integer.parseInt(units, 16).
std::optional<int32_t> javaParseHex(std::u16string_view units);
// ytUnescape, then trimmed of characters at or below U+0020.
std::string ytText(std::string_view text);
// The piece up to the brace that closes its object (the whole piece when none does).
std::string_view cutObject(std::string_view piece);
bool liveBlock(std::string_view block);
// The byte position n UTF-16 units after byte position from, or the text's end.
size_t unitsAhead(std::string_view text, size_t from, int n);

}  // namespace palimbrosa::app
