// The page's microphone blocks ("voiceIn") as the karaoke reads them: the handler on a hosting
// PC, and the block's reader itself, which only a singing PC's handler reaches.
#include "app/karaoke/karrun.h"
#include "page_pc.h"
#include "voice/sender.h"

namespace {

using namespace palimbrosa;

void checkBlock(const wire::Object& m) {
  std::optional<app::micBlock> b = app::micBlockOf(m);
  if (!b) return;
  FUZZ_CHECK(!b->samples.empty() && b->samples.size() <= 32000);
  FUZZ_CHECK(b->stamp == voice::Sender::kNoCaptureTime || (b->stamp > 0 && b->stamp < 9e15));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<wire::Object> m = fuzz::PageMessage(data, size, {"voiceIn"});
  if (!m) return 0;
  fuzz::Bounded(size, [&] {
    fuzz::ThePc().Say(*m);
    checkBlock(*m);
    return true;
  }, fuzz::PageBases);
  return 0;
}
