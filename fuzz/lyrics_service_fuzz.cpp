// The synced-lyrics service's search answer as the lookup picks from it: a found answer has
// lines, or is marked instrumental, and its names keep their cap.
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
    FUZZ_CHECK(!found->Lines.empty() || found->Instrumental);
    FUZZ_CHECK(jrt::Len(found->TrackName) <= 80 && jrt::Len(found->ArtistName) <= 80);
    FUZZ_CHECK(found->DurationSec >= 0);
  }
  return 0;
}
