// The video site's "next" answer as the radio reads it: the Mix list, else the related
// ("watch-next") list, through the radio's own requests (every request answered with the input),
// and each list's reader on its own. At most the hits asked for, each with a usable video id, its
// channel guarded within its cap and its title as long as the 300 pieces of text a title is read
// from at most (the radio guards a title where it queues or logs it), never the seed song in its
// own Mix.
#include "app/songs/radiolists.h"
#include "fuzzing.h"
#include "jrt/text.h"
#include "wire/guard.h"

using namespace palimbrosa;

namespace {

constexpr const char* kSeed = "dQw4w9WgXcQ";

void checkHits(const std::vector<app::Hit>& hits, int max) {
  FUZZ_CHECK(hits.size() <= static_cast<size_t>(max));
  for (const app::Hit& h : hits) {
    FUZZ_CHECK(wire::OkYtId(h.VideoId));
    FUZZ_CHECK(jrt::Len(h.Title) <= 600 && jrt::Len(h.Channel) <= 80);
    FUZZ_CHECK(wire::Text(h.Channel, 80) == h.Channel);
    FUZZ_CHECK(h.DurationSec >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  fuzz::Bounded(size, [&] {
    checkHits(app::parseMixHits(text, kSeed, app::kMixMax), app::kMixMax);
    checkHits(app::parseRelatedHits(text, app::kRelatedMax), app::kRelatedMax);
    checkHits(app::ytLockups(text, app::kRelatedMax), app::kRelatedMax);
    const app::hitList lists = app::autoDjLists(
        [&](const std::string&, const wire::Object&) { return app::webAnswer{text, ""}; }, kSeed,
        [](int) {});
    checkHits(lists.hits, std::max(app::kMixMax, app::kRelatedMax));
    if (lists.from == app::kFromMix)
      for (const app::Hit& h : lists.hits) FUZZ_CHECK(h.VideoId != kSeed);
    return 0;
  });
  return 0;
}
