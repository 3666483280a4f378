// The video site's search answer as the search cuts its hits out of it, block by block: at most
// the hits asked for, each with a usable video id and its texts within their caps.
#include "app/songs/search.h"
#include "fuzzing.h"
#include "jrt/text.h"
#include "wire/guard.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<app::Hit> hits = fuzz::Bounded(
      size, [&] { return app::parseBlocks(text, app::kSearchMax, "\"videoRenderer\""); });
  FUZZ_CHECK(hits.size() <= static_cast<size_t>(app::kSearchMax));
  for (const app::Hit& h : hits) {
    FUZZ_CHECK(wire::OkYtId(h.VideoId));
    FUZZ_CHECK(jrt::Len(h.Title) <= 160 && jrt::Len(h.Channel) <= 80);
    FUZZ_CHECK(h.DurationSec >= 0);
  }
  FUZZ_CHECK(fuzz::Bounded(size, [&] { return app::parseDuration(text); }) >= 0);
  (void)fuzz::Bounded(size, [&] { return app::unescape(text); });
  return 0;
}
