// The synced-lyrics service's search answer as the lookup picks from it: a found answer has
// lines, its names keep their cap, and for a song of known length its own length (when it gives
// one) is within the slack of the song's.
#include <cstdlib>

#include "app/karaoke/lyrics.h"
#include "fuzzing.h"
#include "jrt/text.h"
#include "wire/codec.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<wire::List> records = wire::DecodeArray(fuzz::AsText(data, size));
  if (!records.ok()) return 0;
  for (const int64_t durationSec : {int64_t{0}, int64_t{215}}) {
    const std::optional<app::LyricsFound> found =
        fuzz::Bounded(size, [&] { return app::lyricsPick(*records, durationSec); });
    if (!found) continue;
    FUZZ_CHECK(!found->Lines.empty());
    FUZZ_CHECK(jrt::Len(found->TrackName) <= 80 && jrt::Len(found->ArtistName) <= 80);
    if (durationSec > 0 && found->DurationSec > 0)
      FUZZ_CHECK(std::llabs(found->DurationSec - durationSec) <= 8);
  }
  return 0;
}
