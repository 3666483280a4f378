// The party timeline's lines on both sides: the host's reading of a member's "pos" (its player's
// start on the party's timeline) and the member's reading of the host's "drift" corrections.
// A "pos" names a member exactly when it carries an id, and the program's "pos" written for what
// was read reads the same again; a "drift" keeps every member it names.
#include "lines.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;

  const party::PosLine pos = fuzz::Bounded(size, [&] { return party::ReadPos(*line); });
  FUZZ_CHECK(pos.id.has_value() == wire::Has(&*line, "id"));
  const party::PosLine again = party::ReadPos(fuzz::Reread(party::PosLineOf(pos)));
  FUZZ_CHECK(again.id == pos.id && again.t0 == pos.t0 && again.seq == pos.seq &&
             again.spread == pos.spread);

  const std::optional<party::MsById> drift =
      fuzz::Bounded(size, [&] { return party::ReadAdj(*line); });
  const wire::Object* adj = wire::OptObject(&*line, "adj");
  FUZZ_CHECK(drift.has_value() == (adj != nullptr));
  if (drift) FUZZ_CHECK(drift->size() == adj->size());
  return 0;
}
