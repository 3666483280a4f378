// The karaoke state and the stage call a member reads from the host's lines: each reads back the
// same from the line written for it, and a stage call that is read always has its end.
#include "lines.h"
#include "wire/kar_stage.h"
#include "wire/karaoke_state.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  const wire::KaraokeState karaoke =
      fuzz::Bounded(size, [&] { return wire::KaraokeStateFromJSON(&*line); });
  const wire::Object karaokeBack = fuzz::Reread(karaoke.ToJSON());
  FUZZ_CHECK(wire::KaraokeStateFromJSON(&karaokeBack) == karaoke);
  FUZZ_CHECK(karaoke.Copy() == karaoke);
  if (const std::optional<wire::KarStage> stage =
          fuzz::Bounded(size, [&] { return wire::KarStageFromJSON(&*line); })) {
    FUZZ_CHECK(stage->EndHostMs > 0);
    const wire::Object back = fuzz::Reread(stage->ToJSON());
    FUZZ_CHECK(wire::KarStageFromJSON(&back) == stage);
  }
  return 0;
}
