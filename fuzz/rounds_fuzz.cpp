// What the listening rounds' lines carry: the envelope's base64 in "env" and the round's report
// in "cal_adj". Decoding is lenient but what it gives encodes and decodes to itself, and the
// facts line written for a report's figures reads back the same figures.
#include "fuzzing.h"
#include "livesync/envelope.h"
#include "livesync/facts.h"

using namespace palimbrosa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<uint8_t> env = fuzz::Bounded(size, [&] { return livesync::Decode(text); });
  FUZZ_CHECK(env.size() <= size);
  FUZZ_CHECK(livesync::Decode(livesync::Encode(env)) == env);
  (void)livesync::Liveliness(livesync::Dequantise(env));

  const livesync::SyncFacts facts =
      fuzz::Bounded(size, [&] { return livesync::ParseSyncFacts(text); });
  if (facts.heard >= 0) {
    const livesync::SyncFacts again = livesync::ParseSyncFacts(
        livesync::SyncFactsLineV(facts.heard, facts.moved, facts.gap, facts.held, facts.inPlace,
                                 facts.residual, facts.voided));
    FUZZ_CHECK(again.heard == facts.heard && again.moved == facts.moved && again.gap == facts.gap &&
               again.held == facts.held && again.inPlace == facts.inPlace &&
               again.residual == facts.residual && again.voided == facts.voided);
  }
  return 0;
}
