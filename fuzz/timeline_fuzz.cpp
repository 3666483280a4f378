// The party timeline's lines on both sides: the host's reading of a member's "pos" (its player's
// start on the party's timeline) and the member's reading of the host's "drift" corrections.
// A "pos" names a member exactly when it carries an id; a "drift" keeps every member it names.
#include "lines.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;

  const party::PosLine pos = fuzz::Bounded(size, [&] { return party::ReadPos(*line); });
  FUZZ_CHECK(pos.id.has_value() == wire::Has(&*line, "id"));
  const wire::Object written{
      {"type", "pos"}, {"t0", pos.t0}, {"seq", pos.seq}, {"spread", pos.spread}};
  const party::PosLine again = party::ReadPos(fuzz::Reread(written));
  FUZZ_CHECK(again.t0 == pos.t0 && again.seq == pos.seq && again.spread == pos.spread);

  const std::optional<party::MsById> drift =
      fuzz::Bounded(size, [&] { return party::ReadAdj(*line); });
  const wire::Object* adj = wire::OptObject(&*line, "adj");
  FUZZ_CHECK(drift.has_value() == (adj != nullptr));
  if (drift) FUZZ_CHECK(drift->size() == adj->size());
  return 0;
}
