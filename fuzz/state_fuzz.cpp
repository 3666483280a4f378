// The playback state a member reads from the host's "state" line: any line reads to a state
// whose own line reads back to the same state.
#include "lines.h"
#include "wire/playback_state.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;
  const wire::PlaybackState state =
      fuzz::Bounded(size, [&] { return wire::StateFromJSON(&*line); });
  const wire::Object back = fuzz::Reread(state.ToJSON());
  FUZZ_CHECK(wire::StateFromJSON(&back) == state);
  return 0;
}
