// The video site's oEmbed answer as the playability probe judges it, under each status the site
// may give: every answer gets one of the verdicts.
#include "fuzzing.h"
#include "playable/probe.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  for (const int status : {200, 400, 401, 404, 500})
    (void)fuzz::Bounded(size, [&] { return playable::VerdictFor(status, body); });
  return 0;
}
