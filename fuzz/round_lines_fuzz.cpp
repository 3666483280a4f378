// The listening rounds' lines on both sides: the member's reading of the host's "listen" and
// "cal_adj", and the host's reading of a member's "env" and of the measurer's "cmd_cal_adj".
// A window's length stays within 200..20000 ms, a report within its cap, a measured result within
// a round's slots and the tune's range, an envelope's text decodes to no more bytes than it has,
// and the values the host keeps of it lie within 0..1 and a round's cap.
#include "jrt/text.h"
#include "lines.h"
#include "livesync/envelope.h"
#include "party/caladj.h"
#include "party/liveround.h"
#include "party/timing_lines.h"
#include "wire/codec.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<wire::Object> line = fuzz::Received(data, size);
  if (!line) return 0;

  const party::ListenLine listen = fuzz::Bounded(size, [&] { return party::ReadListen(*line); });
  FUZZ_CHECK(listen.ms >= 200 && listen.ms <= 20000);

  const std::optional<party::CalAdjLine> calAdj =
      fuzz::Bounded(size, [&] { return party::ReadCalAdj(*line); });
  if (calAdj) FUZZ_CHECK(jrt::Units(calAdj->report).size() <= 600);

  const party::MsById measured =
      fuzz::Bounded(size, [&] { return party::SanitizeAdj(wire::OptObject(&*line, "adj")); });
  FUZZ_CHECK(measured.size() <= 12);
  for (const auto& [id, ms] : measured)
    FUZZ_CHECK(!id.empty() && ms >= -800 && ms <= 800);
  // What the host takes from the measurer, handed on as "cal_adj", is taken again unchanged.
  wire::Object handedOn;
  for (const auto& [id, ms] : measured)
    handedOn.emplace(id, ms);
  FUZZ_CHECK(measured.empty() || party::SanitizeAdj(&handedOn) == measured);

  const party::EnvLine env = fuzz::Bounded(size, [&] { return party::ReadEnv(*line); });
  FUZZ_CHECK(env.c0Present == wire::Has(&*line, "c0"));
  const std::vector<uint8_t> bytes =
      fuzz::Bounded(size, [&] { return livesync::Decode(env.data); });
  FUZZ_CHECK(bytes.size() <= env.data.size());

  const std::optional<std::vector<float>> values =
      fuzz::Bounded(size, [&] { return party::EnvelopeValues(env); });
  if (!values) return 0;
  FUZZ_CHECK(!values->empty() && values->size() <= party::kMaxEnvelopeValues);
  for (const float v : *values)
    FUZZ_CHECK(v >= 0.0f && v <= 1.0f);
  // Unshifted, every decoded byte is kept in its place.
  if (!env.c0Present || env.c0 == env.t0) FUZZ_CHECK(values->size() == bytes.size());
  return 0;
}
