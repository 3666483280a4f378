// The page's games commands ({m:"games", do, ...}) as the games facet reads them on a hosting PC,
// and the step each posts to the game hub, run before the next input.
#include "page_pc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  palimbrosa::fuzz::RunPage(palimbrosa::fuzz::ThePc(), data, size, {"games"});
  return 0;
}
